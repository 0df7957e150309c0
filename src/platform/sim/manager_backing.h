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

    // What the managers of one load share: the file their entries are in, and, once the load
    // is done, the store it read.
    struct Load {
        std::shared_ptr<const sim::FileBytes> file;
        std::shared_ptr<const sim::Preferences> preferences;
    };

    // The revision of the configuration as this manager last loaded or saved it. A load keeps the
    // store it read and looks the revision up there at the first call that needs it, so loading
    // many configurations looks up none.
    std::int64_t revision()
    {
        if (revisionToLookUp_) {
            revision_ = load->preferences->revisionOf(*identifier);
            revisionToLookUp_ = false;
            dropLoadWhenDone();
        }
        return revision_;
    }
    void setRevision(std::int64_t revision)
    {
        revision_ = revision;
        revisionToLookUp_ = false;
        dropLoadWhenDone();
    }

    // Of a loaded manager; its revision is then looked up in the load's store.
    void loadedBy(std::shared_ptr<const Load> from)
    {
        load = std::move(from);
        revisionToLookUp_ = true;
    }
    std::shared_ptr<const Load> load;

    // A loaded manager's entry as the store held it, in the load's file, checked but not made into
    // properties until they are first asked for; empty once they are made.
    std::string_view storedEntry;
    // Of such an entry, its provider bundle when its protocol is a tunnel provider's: apart, as
    // most entries of a large store are not.
    std::unique_ptr<const std::string> storedProviderBundle;
    void propertiesMade()
    {
        storedEntry = {};
        storedProviderBundle.reset();
        dropLoadWhenDone();
    }

private:
    void dropLoadWhenDone()
    {
        if (!revisionToLookUp_ && storedEntry.empty()) load.reset();
    }

    std::int64_t revision_ = 0;
    bool revisionToLookUp_ = false;
};

}  // namespace platform::ne
