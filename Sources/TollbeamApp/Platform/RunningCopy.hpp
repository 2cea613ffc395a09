#pragma once
// One running copy per user and home. The running copy holds a name on the
// session bus and answers Reopen there (its main window comes up, as when a
// desktop app is opened again); a second start of the same program asks it to
// re-open instead of starting beside it, and hands over the token its launcher
// gave it, so the window may come to the front (Reopen(s); Reopen() without one).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Tollbeam::RunningCopy {

inline constexpr const char* busName = "dev.tollbeam.Tollbeam";
inline constexpr const char* objectPath = "/dev/tollbeam/Tollbeam";
inline constexpr const char* interfaceName = "dev.tollbeam.Tollbeam";
inline constexpr int answerLimitMs = 2000;

// Offers Reopen on the session bus from now on and asks for the bus name: this
// copy holds it at once when it is free, else it waits in line for it. True
// when this copy holds the name now; false also without a session bus.
bool announce();

// What Reopen does in this copy, given the second start's activation token
// (none when it had none, or one that is not a token). A request that came
// before is answered at once and carried out here.
void onReopen(std::function<void(std::optional<std::string> activationToken)> reopen);

// The copy that holds the bus name now, whatever its program file is called:
// its connection on the bus and its process id (from the bus daemon). A name
// changing hands is waited for until `limitMs` has passed. None without a
// session bus, when this copy holds the name, or when no one does.
struct Holder {
    std::string connection;  // the holder's unique name on the bus
    pid_t pid = 0;
};
std::optional<Holder> holder(int limitMs = answerLimitMs);

// Asks `copy` to re-open, handing it `activationToken` (the launcher's token of
// this start) when there is one; waits for its answer until `limitMs` has
// passed. True when it answered.
bool askToReopen(const Holder& copy, const std::optional<std::string>& activationToken, int limitMs = answerLimitMs);

}  // namespace Tollbeam::RunningCopy
