/*
 * Turns the mixer settings file into the switches and fader values of the mix. read_mixer_ini
 * finds the file and hands it line by line to parse_ini_line, which remembers in the reader
 * whether the current section counts and stores the values of known keys there. apply_mixer_ini
 * then copies the reader into MixSwitches. A file that cannot be found or opened leaves the
 * reader's defaults in force.
 */
#include "mixer/mixer_ini_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/xq_names.h"

namespace {

int32_t fader(int32_t v) { return v < 0 ? 0 : v > kFaderUnity ? kFaderUnity : v; }

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Only the beginning is compared, so the line end that fgets keeps does no harm: "true\n" gives 1,
// "false\n" gives 0 and "48\n" gives 48.
int32_t value_of(const char* text) { return starts_with(text, "true") ? 1 : ini_value_to_int(text); }

bool appdata_folder(WCHAR* out) {
  out[0] = 0;
  PIDLIST_ABSOLUTE location = nullptr;
  if (SHGetSpecialFolderLocation(nullptr, CSIDL_APPDATA, &location) != S_OK || !location) return false;
  BOOL ok = SHGetPathFromIDListW(location, out);
  // The shell allocated the list and the caller must free it, whether or not the conversion
  // worked.
  CoTaskMemFree(location);
  return ok && out[0];
}

}  // namespace

bool mixer_ini_path(MixerIniReader* reader, const WCHAR* folder) {
  reader->path[0] = 0;
  size_t n = 0, f = 0;
  for (; folder && folder[f]; ++f) {
    // One place stays reserved for the terminator: with 259 characters stored, another is refused
    // because 259 + 1 reaches 260.
    if (n + 1 >= kIniPathChars) return reader->path[0] = 0, false;
    reader->path[n++] = folder[f];
  }
  for (const WCHAR* s = xq_names::kMixerSettingsFile; *s; ++s) {
    if (n + 1 >= kIniPathChars) return reader->path[0] = 0, false;
    reader->path[n++] = *s;
  }
  reader->path[n] = 0;
  return true;
}

int32_t ini_value_to_int(const char* text) {
  if (starts_with(text, "false")) return 0;
  // strtol stops at the first character that is no digit, and a text without a leading number
  // gives 0.
  return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

void parse_ini_line(MixerIniReader* r, char* line) {
  if (line[0] == '[') {
    // Any other section header turns reading off, so keys of the same name in foreign sections are
    // ignored.
    r->in_section = starts_with(line, "[Interface]") || starts_with(line, "[Mixer]") ? 1 : 0;
    return;
  }
  char* equals = std::strchr(line, '=');
  if (!r->in_section || !equals) return;
  *equals = 0;
  const char* key = line;
  const char* value = equals + 1;
  struct Key {
    const char* name;
    int32_t* target;
  };
  const Key keys[] = {
      {"Loopback", &r->Loopback},         {"ExtEffect", &r->ExtEffect},       {"StereoOutput", &r->StereoOutput},
      {"MixFader_IN1", &r->MixFader_IN1}, {"MixFader_IN2", &r->MixFader_IN2}, {"MixFader_Play", &r->MixFader_Play},
      {"MixFader_Rec", &r->MixFader_Rec}, {"MonoStereo", &r->MonoStereo},     {"MicInputToHeadphone", &r->MicInputToHeadphone},
  };
  for (const Key& k : keys) {
    // The match is exact, including case and blanks: "Loopback=1" is taken, while "Loopback =1" is
    // passed over.
    if (std::strcmp(key, k.name) != 0) continue;
    *k.target = value_of(value);
    return;
  }
}

void read_mixer_ini(MixerIniReader* r) {
  if (!r->path[0]) {
    WCHAR folder[MAX_PATH + 1];
    if (!appdata_folder(folder) || !mixer_ini_path(r, folder)) return;
  }
  HANDLE h = CreateFileW(r->path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD size = 0;
  if (h != INVALID_HANDLE_VALUE) {
    // The size only dimensions the line buffer, as no line can be longer than the file; the text
    // itself is read through the stream opened below.
    size = GetFileSize(h, nullptr);
    if (size == INVALID_FILE_SIZE) size = 0;
    CloseHandle(h);
  }
  FILE* f = _wfopen(r->path, WSTR("r"));
  if (!f) return;
  // Room for the longest line and its terminator; at least two characters, so
  // a one-byte file still gives its line and the read ends.
  std::vector<char> line(size < 2 ? 2 : static_cast<size_t>(size) + 1);
  while (std::fgets(line.data(), static_cast<int>(line.size()), f)) {
    parse_ini_line(r, line.data());
    std::printf("%s", line.data());
  }
  std::fflush(stdout);
  std::fclose(f);
  // Limiting happens after the loop, so a key given twice is judged by its last value.
  r->MixFader_IN1 = fader(r->MixFader_IN1);
  r->MixFader_IN2 = fader(r->MixFader_IN2);
  r->MixFader_Play = fader(r->MixFader_Play);
  r->MixFader_Rec = fader(r->MixFader_Rec);
}

void apply_mixer_ini(const MixerIniReader& r, MixSwitches* s) {
  s->m_mixer_f_daw = r.Loopback != 0;
  s->m_mixer_f_bypass = r.ExtEffect != 0;
  s->m_mixer_f_stereo_output = r.StereoOutput != 0;
  s->m_mixer_f_mono = r.MonoStereo != 0;
  s->m_mixer_f_micmonitoring = r.MicInputToHeadphone != 0;
  s->m_vasio_feder_device_input_0 = r.MixFader_IN1;
  s->m_vasio_feder_device_input_1 = r.MixFader_IN2;
  // The file has one value for playback and one for recording; each sets both entries of its pair.
  s->m_mixer_feder_pc_audio_out[0] = r.MixFader_Play;
  s->m_mixer_feder_pc_audio_out[1] = r.MixFader_Play;
  s->m_mixer_feder_broadcast_volume[0] = r.MixFader_Rec;
  s->m_mixer_feder_broadcast_volume[1] = r.MixFader_Rec;
}
