#include "mixer/debug_console.h"

#include "mixer/engine_hooks.h"
#include "mixer/mixer_core.h"

namespace {

const char* const kHelp[] = {
    "小文字の a [return] : ステータス表示",
    "w0, w1 [return] : mode(broadcast, daw)きりかえ",
    "q0, q1 [return] : asio(OFF, ON)きりかえ",
    "s0, s1 [return] : mic in(mono, stereo)きりかえ",
    "o0, o1 [return] : 最終output(mono, stereo)きりかえ",
    "m0, m1 [return] : mic monitor出力(OFF, ON)きりかえ",
};

std::atomic<uint8_t>* switch_of(char letter, MixSwitches& s) {
  switch (letter) {
    case 'm': return &s.m_mixer_f_micmonitoring;
    case 'o': return &s.m_mixer_f_stereo_output;
    case 'q': return &s.m_mixer_f_bypass;
    case 's': return &s.m_mixer_f_mono;
    case 'w': return &s.m_mixer_f_daw;
    default: return nullptr;
  }
}

}  // namespace

void handle_console_line(const char* line, CMixerCore& mixer, FILE* out) {
  const char letter = line[0];
  if (std::atomic<uint8_t>* flag = switch_of(letter, mixer.m_switches)) {
    if (line[1] == '0' || line[1] == '1') flag->store(line[1] == '1' ? 1 : 0);
  } else if (letter != 'a') {
    std::fputs("unsupported command.\n", out);
    for (const char* h : kHelp) std::fprintf(out, "%s\n", h);
  }
  print_console_status(mixer, out);
}

void print_console_status(CMixerCore& mixer, FILE* out) {
  const MixSwitches& s = mixer.m_switches;
  const BridgeConsoleStatus b0 = engine_bridge_status(0), b1 = engine_bridge_status(1);
  std::fprintf(out, " loopback:%s\n ext_effect:%s\n mic:%s\n stereoout:%d\n micmonitoring:%d\n bufsize:%d\n",
               s.m_mixer_f_daw ? "ON" : "OFF", s.m_mixer_f_bypass ? "ON" : "OFF", s.m_mixer_f_mono ? "STEREO" : "MONO",
               s.m_mixer_f_stereo_output.load(), s.m_mixer_f_micmonitoring.load(),
               static_cast<int>(mixer.m_buffer_size.load()));
  std::fprintf(out, " ms:%d vw0:%d vw1:%d\n", static_cast<int>(mixer.m_rate_hz.load()), b0.device_rate,
               b1.device_rate);
  std::fprintf(out, " vaudio_state ... mixer:%d, vasio:%d, vwdm:%d \n", static_cast<int>(mixer.m_mixer_state.load()),
               static_cast<int>(mixer.m_vasio_state.load()), b0.vwdm_state);
  std::fprintf(out, " vwdmvalid ... [0]play:%d, [1]play:%d \n", b0.play_running, b1.play_running);
  std::fprintf(out, " vwdmvalid ... [0]rec:%d, [1]rec:%d \n", b0.rec_running, b1.rec_running);
  std::fprintf(out, " vwdm_state ... play:%d, rec:%d \n", b0.play_ks, b0.rec_ks);
  std::fprintf(out, " vwdm1_state ... play:%d, rec:%d \n", b1.play_ks, b1.rec_ks);
  std::fprintf(out, " stored buffer size ... play:%d rec:%d\n", b0.stored_play, b0.stored_rec);
  std::fprintf(out, " stored buffer size ... play:%d rec:%d\n", b1.stored_play, b1.stored_rec);
  std::fflush(out);
}

DWORD WINAPI debug_console_thread(LPVOID mixer) {
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) handle_console_line(line, *static_cast<CMixerCore*>(mixer), stdout);
  return 0;
}
