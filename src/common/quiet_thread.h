// Threads that take no signals: a signal sent to the process is the main thread's to handle,
// so the helper threads a command starts block every one of them.
#pragma once

#include <functional>
#include <optional>
#include <thread>

namespace korvel::common {

/// Runs `body` on a new thread that blocks every signal; none when no thread can be made.
std::optional<std::thread> start_quiet_thread(std::function<void()> body);

}  // namespace korvel::common
