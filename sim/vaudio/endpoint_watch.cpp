/*
 * Applies the rates in the endpoint store to the matching devices, once at construction and again
 * from its own thread when the store's change count moves.
 */
#include "sim/vaudio/endpoint_watch.h"

#include "platform/endpoints.h"

namespace vaudio {

EndpointWatch::EndpointWatch(std::vector<std::shared_ptr<VirtualAudioDevice>> devices)
    : devices_(std::move(devices)) {
  apply();  // formats kept from an earlier run
  thread_ = std::thread([this] {
    uint32_t seen = xq::endpoints::change_count();
    while (!stop_.load()) {
      // The timeout brings the loop back to test stop_, so stop() need not wait for a change.
      if (!xq::endpoints::wait_change(seen, 200)) continue;
      seen = xq::endpoints::change_count();
      apply();
    }
  });
}

void EndpointWatch::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void EndpointWatch::apply() {
  auto all = xq::endpoints::list();
  for (auto& d : devices_) {
    for (auto& e : all) {
      if (e.instance_id == instance_id(d->index()) && e.rate) d->request_rate(e.flow == 0, e.rate);
    }
  }
}

}  // namespace vaudio
