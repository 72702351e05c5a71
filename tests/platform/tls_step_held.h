#pragma once

#include <future>
#include <string>
#include <thread>

#include "platform/tls.h"

namespace quillmark_test {

// Another thread inside a TLS step for as long as this object lives: a fork
// meanwhile waits its whole bound, then goes ahead without the step.
class TlsStepHeld {
 public:
  TlsStepHeld()
      : holder_([this] {
          platform::TlsCall step;
          holding_.set_value();
          released_.get_future().wait();
        }) {
    holding_.get_future().wait();
  }
  ~TlsStepHeld() {
    released_.set_value();
    holder_.join();
  }
  TlsStepHeld(const TlsStepHeld&) = delete;
  TlsStepHeld& operator=(const TlsStepHeld&) = delete;

 private:
  std::promise<void> holding_;
  std::promise<void> released_;
  std::thread holder_;  // last: it starts once the promises exist
};

// Whether text is the refusal of a child forked during such a step.
inline bool IsTlsRefusal(const std::string& text) {
  return text.rfind("OpenSSL (TLS) was in use by another thread when this process was forked", 0) == 0;
}

}  // namespace quillmark_test
