#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/sim/host/descriptor.h"
#include "platform/system_error.h"

// The simulated system's stand-in for a code signature. The real system runs an extension only
// when its signature holds, so nobody but its author can change what runs; here, the code must
// stand where only the caller or root can change it. A refusal is OSSystemExtensionErrorDomain 8,
// naming the path.
namespace sim {

platform::SystemError codeSignatureInvalid(const std::string& path, const std::string& problem);

// Refuses an entry inside an extension that is a symbolic link, or that another user could
// change (see untrustedBecause). Throws the SystemError of codeSignatureInvalid.
void checkSigned(const struct stat& info, const std::string& path);

// The extension `identifier` of the app bundle at the absolute path, opened for reading: the
// bundle, every directory above it and every one on the way down to the extension must pass the
// rule of trusted directories, each checked on the descriptor it was reached through, and no link
// is followed. `path` is set to the extension's path. Throws SystemError: 4 when the extension is
// not there, 8 when the code is not the caller's to trust.
Descriptor openSignedExtension(const std::string& app, const std::string& identifier, std::string& path);

// Checks everything inside the open extension with checkSigned. Throws the SystemError, or
// std::system_error when the tree cannot be read.
void checkSignedTree(int extension, const std::string& path);

}  // namespace sim
