#include "mixer/cvsp.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/dbg_log.h"
#include "common/xq_names.h"
#include "mixer/pipe_io.h"

namespace {

int32_t fader(uint16_t v) { return v > SP_FADER_MAX ? SP_FADER_MAX : v; }

// A panel that reads nothing must not hold this server, nor the timer's notice
// or a rate hand-over waiting for the lock: a write that cannot go within the
// pipe's time-out ends the session.
constexpr DWORD kWriteLimitMs = SP_PIPE_DEFAULT_TIMEOUT_MS;

// "Present" only for exactly one device.
uint8_t notice_value(const EvrFunctionTable& evr) {
  return evr_device_count(evr) == 1 ? SP_NOTICE_DEVICE_PRESENT : SP_NOTICE_DEVICE_ABSENT;
}

std::string hex_of(const uint8_t* bytes, size_t n) {
  char text[64];
  hex_dump(bytes, static_cast<int>(n), text, sizeof text);
  return text;
}

}  // namespace

Cvsp::Cvsp() {
  load_devparam(&m_evr);
  m_notice_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

Cvsp::~Cvsp() {
  m_run = false;
  unload_devparam(&m_evr);
  if (m_notice_event) CloseHandle(m_notice_event);
}

int Cvsp::vsp_get_sample() {
  CCSLock lock(m_lock);
  return evr_device_present(m_evr) && m_evr.EVR_get_sample ? m_evr.EVR_get_sample(nullptr) : 0;
}

void Cvsp::vsp_set_sample(int rate) {
  CCSLock lock(m_lock);
  uint32_t value = static_cast<uint32_t>(rate);
  if (evr_device_present(m_evr) && m_evr.EVR_set_sample) m_evr.EVR_set_sample(&value);
}

size_t Cvsp::handle_command(const uint8_t bytes[SP_CMD_SIZE], uint8_t reply[8]) {
  const SP_CMD c = sp_cmd_decode(bytes);
  std::memset(reply, 0, 8);
  std::string line = "SP_CMD: " + hex_of(bytes, SP_CMD_SIZE);
  char text[160] = "";
  size_t n = 0;
  const bool device = evr_device_present(m_evr);
  auto get = [&](EvrGetFn fn) {
    if (device && fn) fn(reply);
    n = 1;
  };
  auto set = [&](EvrSetFn fn) {
    if (device && fn) fn(c.value);
  };
  static const char* const kInput[] = {"INPUT1", "INPUT2", "INPUT3", "INPUT4"};
  switch (c.command) {
    case GET_FW_VERSION:
      if (device && m_evr.EVR_get_version) m_evr.EVR_get_version(reply);
      n = 2;
      std::snprintf(text, sizeof text, "GET_FW_VERSION ");
      dbg_log("GET_FW_VERSION: ", hex_of(reply, 2).c_str());
      break;
    case GET_AUTO_POWER_SAVE_ON:
      get(m_evr.EVR_get_ERP2);
      std::snprintf(text, sizeof text, "GET_AUTO_POWER_SAVE_ON ");
      break;
    case SET_AUTO_POWER_SAVE_ON:
      set(m_evr.EVR_set_ERP2);
      std::snprintf(text, sizeof text, "SET_AUTO_POWER_SAVE_ON ");
      break;
    case GET_AUDIO_INPUT_ON: {
      const EvrGetFn fns[] = {m_evr.EVR_get_audio_input_onoff_1, m_evr.EVR_get_audio_input_onoff_2,
                              m_evr.EVR_get_audio_input_onoff_3, m_evr.EVR_get_audio_input_onoff_4};
      get(c.channel < 4 ? fns[c.channel] : nullptr);
      if (c.channel < 4)
        std::snprintf(text, sizeof text, "GET_AUDIO_INPUT_ON %s EVR_get_audio_input_onoff_%d:%d", kInput[c.channel],
                      c.channel + 1, c.value);
      break;
    }
    case SET_AUDIO_INPUT_ON: {
      const EvrSetFn fns[] = {m_evr.EVR_set_audio_input_onoff_1, m_evr.EVR_set_audio_input_onoff_2,
                              m_evr.EVR_set_audio_input_onoff_3, m_evr.EVR_set_audio_input_onoff_4};
      if (c.channel < 4) {
        set(fns[c.channel]);
        std::snprintf(text, sizeof text, "SET_AUDIO_INPUT_ON %s EVR_set_audio_input_onoff_%d:%d", kInput[c.channel],
                      c.channel + 1, c.value);
      }
      break;
    }
    case GET_DIRECT_MONITOR_ON:
      get(c.channel == 0 ? m_evr.EVR_get_stereo_mono_12 : c.channel == 1 ? m_evr.EVR_get_stereo_mono_34 : nullptr);
      std::snprintf(text, sizeof text, "GET_DIRECT_MONITOR_ON %s EVR_get_stereo_mono_%s:%d",
                    c.channel ? "INPUT3_4" : "INPUT1_2", c.channel ? "34" : "12", c.value);
      break;
    case SET_DIRECT_MONITOR_ON:
      if (c.channel < 2) set(c.channel == 0 ? m_evr.EVR_set_stereo_mono_12 : m_evr.EVR_set_stereo_mono_34);
      std::snprintf(text, sizeof text, "SET_DIRECT_MONITOR_ON %s EVR_set_stereo_mono_%s:%d",
                    c.channel ? "INPUT3_4" : "INPUT1_2", c.channel ? "34" : "12", c.value);
      break;
    case GET_LINEOUT:
      get(c.channel == 0 ? m_evr.EVR_get_output_12 : c.channel == 1 ? m_evr.EVR_get_output_34 : nullptr);
      std::snprintf(text, sizeof text, "GET_LINEOUT %s EVR_get_output_%s:%d", c.channel ? "LINEOUT3_4" : "LINEOUT1_2",
                    c.channel ? "34" : "12", c.value);
      break;
    case SET_LINEOUT:
      if (c.channel < 2) set(c.channel == 0 ? m_evr.EVR_set_output_12 : m_evr.EVR_set_output_34);
      std::snprintf(text, sizeof text, "SET_LINEOUT %s EVR_set_output_%s:%d", c.channel ? "LINEOUT3_4" : "LINEOUT1_2",
                    c.channel ? "34" : "12", c.value);
      break;
    case SET_ASIO_EFFECT_ON:
      if (m_switches) m_switches->m_mixer_f_bypass = c.value != 0;
      std::snprintf(text, sizeof text, "SET_ASIO_EFFECT_ON m_mixer_f_bypass:%d", c.value);
      break;
    case SET_MIX_FADER:
      if (m_switches) {
        const int32_t v = fader(c.value);
        if (c.channel == SP_FADER_IN1) m_switches->m_vasio_feder_device_input_0 = v;
        if (c.channel == SP_FADER_IN2) m_switches->m_vasio_feder_device_input_1 = v;
        if (c.channel == SP_FADER_PLAY) m_switches->m_mixer_feder_pc_audio_out[0] = m_switches->m_mixer_feder_pc_audio_out[1] = v;
        if (c.channel == SP_FADER_REC)
          m_switches->m_mixer_feder_broadcast_volume[0] = m_switches->m_mixer_feder_broadcast_volume[1] = v;
      }
      {
        static const char* const kFader[] = {"FADER_IN1 m_vasio_feder_device_input_0",
                                             "FADER_IN2 m_vasio_feder_device_input_1",
                                             "FADER_PLAY m_mixer_feder_pc_audio_out[0-1]",
                                             "FADER_REC m_mixer_feder_broadcast_volume[0-1]"};
        if (c.channel < 4) std::snprintf(text, sizeof text, "SET_MONO_STEREO %s:%d", kFader[c.channel], c.value);
      }
      break;
    case SET_MONO_STEREO:
      if (m_switches) m_switches->m_mixer_f_mono = c.value != 0;
      std::snprintf(text, sizeof text, "SET_MONO_STEREO m_mixer_f_mono:%d", c.value);
      break;
    case GET_DEVICE_NAME:
      get(m_evr.EVR_get_devname);
      std::snprintf(text, sizeof text, "GET_DEVICE_NAME ");
      dbg_log("GET_DEVICE_NAME: ", hex_of(reply, 1).c_str());
      break;
    case SET_LOOP_BACK:
      if (m_switches) m_switches->m_mixer_f_daw = c.value != 0;
      std::snprintf(text, sizeof text, "SET_LOOP_BACK m_mixer_f_daw:%d", c.value);
      break;
    case SET_ZERO_LATENCY:
      std::snprintf(text, sizeof text, "SET_ZERO_LATENCY ");
      break;
    case USB_CONNECT_OR_NOT:
      reply[0] = USB_CONNECT_OR_NOT;
      reply[1] = notice_value(m_evr);
      n = 2;
      std::snprintf(text, sizeof text, "USB_CONNECT_OR_NOT ");
      break;
    case STEREO_OUTPUT:
      if (m_switches) m_switches->m_mixer_f_stereo_output = c.value != 0;
      std::snprintf(text, sizeof text, "STEREO_OUTPUT m_mixer_f_stereo_output:%d", c.value);
      break;
    case MIC_OUTPUT:
      if (m_switches) m_switches->m_mixer_f_micmonitoring = c.value == 0;
      std::snprintf(text, sizeof text, "MIC_OUTPUT m_mixer_f_micmonitoring:%d", c.value);
      break;
    default:
      break;  // no action, no reply
  }
  line += text;
  dbg_log("Cvsp::vsp_thread_function_svr", line.c_str());
  return n;
}

bool Cvsp::vsp_send_usb_connect_or_not() {
  CCSLock lock(m_lock);
  if (!m_evr.EVR_get_num_of_device || !m_pipe) return false;
  const uint8_t notice[SP_NOTIFICATION_SIZE] = {USB_CONNECT_OR_NOT, notice_value(m_evr)};
  const bool sent = pipe_write_full(m_pipe, notice, sizeof notice, m_notice_event, m_stop, kWriteLimitMs);
  // Ends the session: the server's pending read fails.
  if (!sent) DisconnectNamedPipe(m_pipe);
  dbg_log("Cvsp::vsp_send_usb_connect_or_not", ("vsp_send_usb_connect_or_not: " + hex_of(notice, 2) +
                                                 (sent ? "" : "not sent: the panel reads no more"))
                                                    .c_str());
  return true;
}

void Cvsp::start_server(MixSwitches* switches, HANDLE stop) {
  m_switches = switches;
  m_stop = stop;
  m_thread = CreateThread(nullptr, 0, vsp_thread_func, this, 0, nullptr);
  if (!m_thread) dbg_log("Cvsp::start_server", "the panel-pipe thread did not start");
}

void Cvsp::stop_server(DWORD limit_ms) {
  m_run = false;
  if (m_stop) SetEvent(m_stop);
  if (!m_thread) return;
  if (WaitForSingleObject(m_thread, limit_ms) != WAIT_OBJECT_0) dbg_log("Cvsp::stop_server", "the panel-pipe thread still runs");
  CloseHandle(m_thread);
  m_thread = nullptr;
}

DWORD WINAPI Cvsp::vsp_thread_func(LPVOID p) {
  auto* self = static_cast<Cvsp*>(p);
  dbg_set_module_tag("[XQ_NP_VSP]");
  dbg_log("Cvsp::vsp_thread_func", "vsp_thread_func() start\n");
  while (self->m_run && WaitForSingleObject(self->m_stop, 0) != WAIT_OBJECT_0) self->vsp_thread_function_svr();
  dbg_log("Cvsp::vsp_thread_func", "vsp_thread_func() stop\n");
  return 0;
}

void Cvsp::vsp_thread_function_svr() {
  HANDLE pipe = CreateNamedPipeW(WSTR(SP_PIPE_NAME), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, SP_PIPE_BUFFER_SIZE,
                                 SP_PIPE_BUFFER_SIZE, SP_PIPE_DEFAULT_TIMEOUT_MS, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    WaitForSingleObject(m_stop, 1000);
    return;
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool stalled = false;
  if (event && pipe_connect(pipe, event, m_stop)) {
    {
      CCSLock lock(m_lock);
      m_pipe = pipe;
    }
    for (;;) {
      uint8_t command[SP_CMD_SIZE] = {};
      if (!pipe_read_full(pipe, command, sizeof command, event, m_stop)) break;
      CCSLock lock(m_lock);
      uint8_t reply[8];
      const size_t n = handle_command(command, reply);
      if (n && !pipe_write_full(pipe, reply, static_cast<DWORD>(n), event, m_stop, kWriteLimitMs)) {
        dbg_log("Cvsp::vsp_thread_function_svr", "reply not sent: the panel reads no more");
        stalled = true;
        break;
      }
    }
  }
  {
    CCSLock lock(m_lock);
    m_pipe = nullptr;
  }
  // A flush would wait for a panel that reads no more.
  if (!stalled) FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
  if (event) CloseHandle(event);
}
