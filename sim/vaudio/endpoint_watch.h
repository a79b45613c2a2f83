// Follows the devices' endpoint formats: a format changed through the
// endpoint store moves the stream's rate.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "sim/vaudio/vaudio.h"

namespace vaudio {

class EndpointWatch {
 public:
  explicit EndpointWatch(std::vector<std::shared_ptr<VirtualAudioDevice>> devices);
  ~EndpointWatch() { stop(); }
  void stop();

 private:
  void apply();
  std::vector<std::shared_ptr<VirtualAudioDevice>> devices_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vaudio
