#include "mixer/mixer_core.h"

#include "mixer/mixer_ini_reader.h"

CMixerCore::CMixerCore() {
  m_in_callback = &in_callback_flags;
  in_callback_flags.clear();
  MixerIniReader reader;
  read_mixer_ini(&reader);
  apply_mixer_ini(reader, &m_switches);
  reset_gains(m_mix, m_switches);
  m_sse41 = cpu_has_sse41();
}
