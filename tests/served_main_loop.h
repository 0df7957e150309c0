#pragma once

#include <optional>
#include <utility>

#include "platform/async_runtime.h"

// Makes a platform call on the shared main loop, serving that loop on this thread as the bridge's
// main thread does, until the handler it was given has run; gives what the handler was given. A
// handler may come on the main loop or on any other thread.
template <class Result, class Call>
Result servedUntilHandled(Call call)
{
    auto& loop = platform::MainLoop::shared();
    std::optional<Result> result;
    loop.post([&] {
        call([&](Result value) {
            result.emplace(std::move(value));
            loop.stop();
        });
    });
    loop.run();
    return std::move(*result);
}
