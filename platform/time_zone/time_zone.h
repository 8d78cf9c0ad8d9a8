#pragma once

// The engine's local time zone: the zone named by TZ when it is set (a leading ":" dropped),
// else the zone `/etc/localtime` links to, else UTC. Looked up on each call; thread-safe.

namespace date {
class time_zone;
}

namespace rovedizi::platform {

const date::time_zone* local_time_zone();

}  // namespace rovedizi::platform
