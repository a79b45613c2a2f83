#include "mixer/engine_timer.h"

void EngineTimer::tick() {
  if (m_hooks.flush_popups) m_hooks.flush_popups();
  ++m_tick_count;
  if (m_tick_count == 2 && m_hooks.device_notice) m_hooks.device_notice();
  if (m_tick_count % 19 == 0 && !(m_hooks.companion_running && m_hooks.companion_running()) &&
      m_hooks.start_companion)
    m_hooks.start_companion();
}
