#include "mixer/mixer_core.h"

#include "mixer/mixer_ini_reader.h"

CMixerCore::CMixerCore() {
  m_in_callback = &in_callback_flags;
  in_callback_flags.clear();
  MixerIniReader reader;
  read_mixer_ini(&reader);
  apply_mixer_ini(reader, &m_switches);
  m_gain_in[0] = reader.MixFader_IN1;
  m_gain_in[1] = reader.MixFader_IN2;
  m_gain_play[0] = m_gain_play[1] = reader.MixFader_Play;
  for (int32_t& g : m_gain_rec) g = reader.MixFader_Rec;
}
