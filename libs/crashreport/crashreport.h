#pragma once
// A small client of the crash-report service: each captured exception is sent as
// one JSON document by HTTP POST to the configured address (user and password in
// the address are sent as basic authentication). With an empty address nothing
// is sent.

#include <memory>
#include <string>

#include "libs/core/duration.h"
#include "libs/core/expected.h"

namespace orvalo::crashreport {

struct Event {
  std::string message;  // what was thrown
  std::string stack;    // one frame a line
  std::string task;     // the task or request it ended
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the event and gives its ID (32 hexadecimal digits). A failed send is
  // not the caller's problem: the ID is given all the same.
  virtual std::string Capture(const Event& e) = 0;
};

extern const Error ErrInvalidAddress;  // "crashreport: invalid address"

// An HTTP(S) address with a host, or empty for a client that sends nothing.
Expected<std::shared_ptr<Client>> NewClient(const std::string& address, const std::string& release,
                                            Duration timeout = Duration::Seconds(10));

// The process-wide client, once crash reporting runs (else nullptr); the HTTP
// panic-recovery middleware reports through it.
void SetDefault(std::shared_ptr<Client> c);
std::shared_ptr<Client> Default();

}  // namespace orvalo::crashreport
