#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/network_extension.h"
#include "platform/sim/state/saved_configuration.h"

namespace platform::ne {

// What ties a manager object to its saved configuration.
struct ManagerBacking {
    std::optional<std::string> identifier;
    // The manager itself, for calls on the caller's thread, which the manager's owner makes.
    TunnelProviderManager* manager = nullptr;
    // The same for a system thread, which must keep the manager alive while it writes to it.
    std::weak_ptr<TunnelProviderManager> self;

    // The revision of the configuration as this manager last loaded or saved it. A load keeps the
    // store it read and looks the revision up there at the first call that needs it, so loading
    // many configurations looks up none.
    std::int64_t revision()
    {
        if (loadedFrom) {
            revision_ = loadedFrom->revisionOf(*identifier);
            loadedFrom.reset();
        }
        return revision_;
    }
    void setRevision(std::int64_t revision)
    {
        revision_ = revision;
        loadedFrom.reset();
    }
    std::shared_ptr<const sim::Preferences> loadedFrom;

    // A loaded manager's entry as the store held it, checked but not made into properties until
    // they are first asked for; none once they are made.
    std::shared_ptr<const std::string> storedFile;
    std::string_view storedEntry;
    // Of such an entry, its provider bundle when its protocol is a tunnel provider's.
    std::optional<std::string> storedProviderBundle;

private:
    std::int64_t revision_ = 0;
};

}  // namespace platform::ne
