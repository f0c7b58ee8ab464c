#include "channel/executor.hpp"

namespace kelmar {

Async<void> run_channel_action(ChannelPtr channel, Action action)
{
    // The dispatch tables are filled in as the protocol paths land.
    (void)channel;
    (void)action;
    co_return;
}

}  // namespace kelmar
