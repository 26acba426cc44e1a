#pragma once
// One running program per identity (singleInstanceId). The first instance
// holds the identity and listens on a channel only its user can use: a Unix
// socket in $XDG_RUNTIME_DIR (else the configuration folder), whose callers
// are checked by uid, or a named pipe on Windows whose access list admits
// the user alone. A later launch with the same identity asks the first to
// show its window and ends.
//
// On POSIX an advisory lock next to the socket decides who is first, so a
// socket file left by a crashed instance never blocks a start and two
// launches at once cannot both win.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"

namespace tandemly {

// The first instance's side: listens until destroyed.
//
// Thread safety: the handler runs on the guard's own thread; OnSecondLaunch
// may be called from any thread.
class InstanceGuard {
 public:
  // Shows the window; answers the page's address to tell the second launch
  // (empty while there is none yet).
  using ShowHandler = std::function<std::string()>;

  virtual ~InstanceGuard() = default;
  virtual void OnSecondLaunch(ShowHandler handler) = 0;
};

struct InstanceClaim {
  // Set when this process is the first instance. Null and handedOver false:
  // the channel could not be made (logged), and the program runs unguarded
  // rather than not at all.
  std::unique_ptr<InstanceGuard> guard;
  // The first instance was asked to show its window; it answered with its
  // page's address (may be empty).
  bool handedOver = false;
  std::string firstPage;
};

// Claims the identity, or hands the launch to the instance that holds it.
// Errors: the instance holding the identity does not answer or runs as
// another user; this process must not run then.
Result<InstanceClaim> ClaimSingleInstance(const std::string& id, std::shared_ptr<Logger> log);

// Where the channel of identity id is: the socket's path on POSIX, the
// pipe's name on Windows.
Result<std::string> singleInstanceAddress(const std::string& id);

// The identity as a file or pipe name of at most maxLength bytes: itself
// when it fits, else "com.tandemly.app." and 32 hex digits of its SHA-256
// (the home folder's hex makes long identities).
std::string instanceFileName(std::string_view id, size_t maxLength);

// The request a second launch sends and the answer's prefix; the answer
// continues with the page's address and ends with a line break.
inline constexpr std::string_view kShowRequest = "show\n";
inline constexpr std::string_view kShownAnswer = "shown ";

}  // namespace tandemly
