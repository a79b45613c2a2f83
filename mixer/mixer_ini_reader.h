// The engine's reader of the mixer settings file: the [Interface] and [Mixer]
// sections and the nine keys the mix uses, read once at start; never written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mixer/mix_switches.h"
#include "platform/win32.h"

constexpr size_t kIniPathChars = 260;

struct MixerIniReader {
  WCHAR path[kIniPathChars] = {};
  int32_t Loopback = 0;
  int32_t ExtEffect = 1;
  int32_t StereoOutput = 1;
  int32_t MixFader_IN1 = kFaderUnity;
  int32_t MixFader_IN2 = kFaderUnity;
  int32_t MixFader_Play = kFaderUnity;
  int32_t MixFader_Rec = kFaderUnity;
  int32_t MonoStereo = 1;
  int32_t MicInputToHeadphone = 1;
  uint8_t in_section = 0;
};

// "\Sevrin\XQ VIRTUAL MIXER.ini" joined to `folder` into reader.path; false
// (and an empty path) when the whole path does not fit in 260 characters.
bool mixer_ini_path(MixerIniReader* reader, const WCHAR* folder);
// Reads the file at reader.path (the roaming application-data folder's file
// when the path is empty); keys that are absent keep their values. Fader
// values are kept within 0..64.
void read_mixer_ini(MixerIniReader* reader);
// One line, changed in place (its first "=" ends the key).
void parse_ini_line(MixerIniReader* reader, char* line);
// 0 for a text that begins with "false", else the decimal number at its start.
int32_t ini_value_to_int(const char* text);

// The switches and fader targets as the file gives them.
void apply_mixer_ini(const MixerIniReader& reader, MixSwitches* switches);
