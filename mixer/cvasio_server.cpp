// The function-pipe server: one client at a time, one request after another,
// each carried out on the mixer core and answered with its header (and body).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/dbg_log.h"
#include "common/launcher.h"
#include "common/xq_names.h"
#include "mixer/cvasio.h"
#include "mixer/pipe_io.h"

class CvasioConnection {
 public:
  CvasioConnection(Cvasio& v, HANDLE pipe, HANDLE event) : v_(v), m_(*v.m_mixer), pipe_(pipe), event_(event) {
    body_.assign(NPA_BODY_BUFFER_MIN, 0);
  }
  // Serves requests until the client goes or the engine stops.
  void serve();
  bool exited() const { return f_exit_or_not_; }

 private:
  // The body of `size` bytes (zero-padded to at least 1024), read whole.
  bool read_body(int32_t size) {
    const size_t need = std::max<size_t>(static_cast<size_t>(size), NPA_BODY_BUFFER_MIN);
    if (body_.size() < need) body_.resize(need);
    std::fill(body_.begin(), body_.end(), 0);
    return size == 0 || pipe_read_full(pipe_, body_.data(), static_cast<DWORD>(size), event_, v_.m_stop);
  }
  void reply(NPA_HEADER& h, bool with_body) {
    h.kind = NPA_KIND_FUNCTION_REPLY;
    pipe_write_full(pipe_, &h, sizeof h, event_, v_.m_stop);
    if (with_body && h.body_size > 0) pipe_write_full(pipe_, body_.data(), static_cast<DWORD>(h.body_size), event_, v_.m_stop);
  }
  bool handle(NPA_HEADER& h);
  void create_buffers(NPA_HEADER& h);
  void channel_info(NPA_HEADER& h);

  Cvasio& v_;
  CMixerCore& m_;
  HANDLE pipe_, event_;
  std::vector<unsigned char> body_;
  bool f_exit_or_not_ = false;
  int positions_ = 0;
};

void CvasioConnection::serve() {
  for (;;) {
    NPA_HEADER h;
    std::memset(&h, 0, sizeof h);
    if (!pipe_read_full(pipe_, &h, sizeof h, event_, v_.m_stop)) return;
    if (!npa_is_function_magic(&h) || h.code < NPA_FUNCTIONCODE_FIRST || h.code > NPA_FUNCTIONCODE_LAST ||
        !npa_function_code_served(h.code))
      continue;  // dropped without a reply
    // A client of another pointer size or a body the engine cannot hold ends the connection.
    const int32_t stride = npa_buffer_info_size(h.ptr_size);
    const int32_t limit = h.code == NPA_FUNCTIONCODE_ASIOCreateBuffers ? NPA_MAX_BUFFER_ENTRIES * stride
                                                                        : static_cast<int32_t>(NPA_BODY_BUFFER_MIN);
    if ((h.ptr_size != 4 && h.ptr_size != 8) || h.body_size < 0 || h.body_size > limit) {
      dbg_logf("Cvasio::npf_thread_function_svr", "code %x: ptr_size %d, body_size %d: the connection ends", h.code,
               h.ptr_size, h.body_size);
      return;
    }
    if (!handle(h)) return;
  }
}

bool CvasioConnection::handle(NPA_HEADER& h) {
  const int32_t* p = h.param.i32;
  switch (h.code) {
    case NPA_FUNCTIONCODE_DISCONNECT:
      dbg_log("NPA_FUNCTIONCODE_DISCONNECT", nullptr);
      return false;
    case NPA_FUNCTIONCODE_ASIOINIT: {
      dbg_log("NPA_FUNCTIONCODE_ASIOINIT", nullptr);
      v_.m_timeinfo_support = 2;
      v_.cbc_open();
      if (!read_body(h.body_size)) return false;
      NPA_DRIVER_INFO info{};
      info.asioVersion = 2;
      info.driverVersion = 100;
      std::snprintf(info.name, sizeof info.name, "XQ-AGENT_NP");
      std::memcpy(body_.data(), &info, std::min<size_t>(sizeof info, static_cast<size_t>(h.body_size)));
      // Without a callback pipe the client could not be called back: no init.
      h.result = v_.m_hnp_cbc.load() != INVALID_HANDLE_VALUE ? m_.vasio_init() : ASIOFalse;
      std::memset(&h.param, 0, sizeof h.param);
      reinterpret_cast<unsigned char*>(&h.param)[0] = dbg_console() ? 1 : 0;
      reply(h, true);
      dbg_logf("NPA_FUNCTIONCODE_ASIOINIT() ", "ASIOBool:%d", h.result);
      return true;
    }
    case NPA_FUNCTIONCODE_ASIOEXIT:
      dbg_log("NPA_FUNCTIONCODE_ASIOEXIT", nullptr);
      v_.cbc_close();
      h.result = m_.vasio_exit();
      f_exit_or_not_ = true;
      reply(h, false);
      dbg_logf("NPA_FUNCTIONCODE_ASIOEXIT (end) ", "return:%d", h.result);
      return true;
    case NPA_FUNCTIONCODE_ASIOSTART:
      dbg_log("NPA_FUNCTIONCODE_ASIOSTART ", nullptr);
      v_.clear_mapping();
      h.result = m_.vasio_start();
      if (h.result == ASE_OK) v_.m_client_started = 1;
      reply(h, false);
      dbg_logf("NPA_FUNCTIONCODE_ASIOSTART (end) ", "return:%d", h.result);
      return true;
    case NPA_FUNCTIONCODE_ASIOSTOP:
      dbg_log("NPA_FUNCTIONCODE_ASIOSTOP", nullptr);
      h.result = m_.vasio_stop();
      v_.m_client_started = 0;
      reply(h, false);
      v_.clear_mapping();
      dbg_logf("NPA_FUNCTIONCODE_ASIOSTOP (end) ", "return:%d", h.result);
      return true;
    case NPA_FUNCTIONCODE_ASIOGETCHANNELS:
      dbg_log("NPA_FUNCTIONCODE_ASIOGETCHANNELS ", nullptr);
      h.result = 0;
      h.param.i32[0] = m_.m_mixer_channels_in;
      h.param.i32[1] = m_.m_mixer_channels_out;
      reply(h, false);
      dbg_logf("NPA_FUNCTIONCODE_ASIOGETCHANNELS (end) ", "return:%d in:%d out:%d", h.result, h.param.i32[0],
               h.param.i32[1]);
      return true;
    case NPA_FUNCTIONCODE_ASIOGETLATENCIES:
      dbg_log("NPA_FUNCTIONCODE_ASIOGETLATENCIES ", nullptr);
      h.result = m_.mixer_get_latencies();
      h.param.i32[0] = m_.m_mixer_latency_in;
      h.param.i32[1] = m_.m_mixer_latency_out + 2 * m_.m_buffer_size;
      reply(h, false);
      dbg_logf("NPA_FUNCTIONCODE_ASIOGETLATENCIES (end) ", "return:%d in:%d out:%d", h.result, m_.m_mixer_latency_in,
               m_.m_mixer_latency_out);
      return true;
    case NPA_FUNCTIONCODE_ASIOGETBUFFERSIZE:
      dbg_log("NPA_FUNCTIONCODE_ASIOGETBUFFERSIZE", nullptr);
      h.result = 0;
      h.param.i32[0] = h.param.i32[1] = h.param.i32[2] = m_.m_buffer_size;
      h.param.i32[3] = 0;
      reply(h, false);
      dbg_logf("NPA_FUNCTIONCODE_ASIOGETBUFFERSIZE ", "return:%d, %d", h.result, h.param.i32[0]);
      return true;
    case NPA_FUNCTIONCODE_ASIOCANSAMPLERATE: {
      dbg_log("NPA_FUNCTIONCODE_ASIOCANSAMPLERATE", nullptr);
      const double rate = h.param.f64[0];
      {
        CCSLock lock(m_.m_engine_lock);
        const long hz = static_cast<long>(rate);
        h.result = hz == 44100 || hz == 48000 || hz == 88200 || hz == 96000 ? ASE_OK : ASE_NoClock;
      }
      dbg_logf("NPA_FUNCTIONCODE_ASIOCANSAMPLERATE ", "return:%d, sample:%lf", h.result, rate);
      reply(h, false);
      return true;
    }
    case NPA_FUNCTIONCODE_ASIOGETSAMPLERATE: {
      dbg_log("NPA_FUNCTIONCODE_ASIOGETSAMPLERATE", nullptr);
      ASIOSampleRate rate = 0;
      h.result = m_.mixer_get_samplerate(&rate);
      h.param.f64[0] = rate;
      reply(h, false);
      dbg_logf("NPA_FUNCTIONCODE_ASIOGETSAMPLERATE ", "return:%d, sample:%lf", h.result, rate);
      return true;
    }
    case NPA_FUNCTIONCODE_ASIOSETSAMPLERATE: {
      dbg_log("NPA_FUNCTIONCODE_ASIOSETSAMPLERATE", nullptr);
      const double rate = h.param.f64[0];
      h.result = m_.vasio_set_samplerate(rate);
      reply(h, false);
      dbg_logf("NPA_FUNCTIONCODE_ASIOSETSAMPLERATE ", "return:%d, sample:%lf", h.result, rate);
      return true;
    }
    case NPA_FUNCTIONCODE_ASIOGETCLOCKSOURCES: {
      dbg_log("NPA_FUNCTIONCODE_ASIOGETCLOCKSOURCES", nullptr);
      const int32_t asked = p[0];
      dbg_logf("NPA_FUNCTIONCODE_ASIOGETCLOCKSOURCES() ", "numSouces:%d", asked);
      if (!read_body(h.body_size)) return false;
      const int32_t records = std::min<int32_t>({asked, h.body_size / 48, static_cast<int32_t>(NPA_MAX_CLOCK_SOURCES)});
      if (records > 0) std::memcpy(body_.data(), &v_.m_clock, sizeof v_.m_clock);
      h.result = 0;
      h.param.i32[0] = 1;
      reply(h, true);
      dbg_logf("(after) ", "return:%d, numSouces:%d", h.result, asked);
      for (int32_t i = 0; i < records; ++i) {
        ASIOClockSource c;
        std::memcpy(&c, body_.data() + i * 48, sizeof c);
        c.name[sizeof c.name - 1] = 0;
        dbg_logf("info: ", "#:%d, index:%d, ch:%d, gr:%d, source:%d, name:%s", i, c.index, c.associatedChannel,
                 c.associatedGroup, c.isCurrentSource, c.name);
      }
      return true;
    }
    case NPA_FUNCTIONCODE_ASIOSetClockSource:
      dbg_log("NPA_FUNCTIONCODE_ASIOSetClockSource", nullptr);
      h.result = p[0] == 0 ? ASE_OK : ASE_NotPresent;
      reply(h, false);
      return true;
    case NPA_FUNCTIONCODE_ASIOGetSamplePosition: {
      ASIOSamples pos{};
      ASIOTimeStamp stamp{};
      h.result = m_.get_relative_sample_position(&pos, &stamp);
      h.param.pos.samples = pos;
      h.param.pos.stamp = stamp;
      if (positions_++ % 100 == 0)
        dbg_logf("NPA_FUNCTIONCODE_ASIOGetSamplePosition ", "return:%d, sp:%llu, stamp:%llu  ", h.result,
                 (static_cast<unsigned long long>(pos.hi) << 32) | pos.lo,
                 (static_cast<unsigned long long>(stamp.hi) << 32) | stamp.lo);
      reply(h, false);
      return true;
    }
    case NPA_FUNCTIONCODE_ASIOGetChannelInfo:
      dbg_log("NPA_FUNCTIONCODE_ASIOGetChannelInfo (header)", nullptr);
      if (!read_body(h.body_size)) return false;
      channel_info(h);
      reply(h, true);
      return true;
    case NPA_FUNCTIONCODE_ASIOCreateBuffers:
      dbg_log("NPA_FUNCTIONCODE_ASIOCreateBuffers", nullptr);
      if (!read_body(h.body_size)) return false;
      create_buffers(h);
      reply(h, true);
      dbg_logf("NPA_FUNCTIONCODE_ASIOCreateBuffers (end)", "return:%d", h.result);
      return true;
    case NPA_FUNCTIONCODE_ASIODisposeBuffers:
      dbg_log("NPA_FUNCTIONCODE_ASIODisposeBuffers", nullptr);
      for (ASIOChannelInfo& c : v_.m_channels) c.isActive = 0;
      h.result = 0;
      reply(h, false);
      dbg_logf("NPA_FUNCTIONCODE_ASIODisposeBuffers ", "return:%d", h.result);
      return true;
    case NPA_FUNCTIONCODE_ASIOControlPanel: {
      char path[1024];
      narrow_text(xq_names::kSettingsPanelProgram, path, sizeof path);
      dbg_log("NPA_FUNCTIONCODE_ASIOControlPanel", path);
      launch_program(xq_names::kSettingsPanelProgram, xq_names::kInstallFolder, true);
      h.result = 0;
      reply(h, false);
      return true;
    }
    case NPA_FUNCTIONCODE_ASIOFuture: {
      const int32_t selector = p[0];
      dbg_logf("NPA_FUNCTIONCODE_ASIOFuture (start)", "future_code:%d", selector);
      const bool with_body = npa_future_has_body(selector);
      if (with_body && !read_body(h.body_size)) return false;
      int32_t format = 0;
      std::memcpy(&format, body_.data(), sizeof format);
      if (with_body && (selector == kAsioSetIoFormat || selector == kAsioCanDoIoFormat) && format == kASIODSDFormat) {
        h.result = ASE_InvalidParameter;  // the engine mixes PCM only
      } else {
        CCSLock lock(m_.m_engine_lock);
        h.result = m_.VH_Future(selector, with_body ? body_.data() : nullptr);
      }
      reply(h, with_body);
      dbg_logf("NPA_FUNCTIONCODE_ASIOFuture (end)", "return:%d:%x, future_code:%d", h.result, h.result, selector);
      return true;
    }
    default:
      return true;
  }
}

void CvasioConnection::channel_info(NPA_HEADER& h) {
  ASIOChannelInfo ci;
  std::memcpy(&ci, body_.data(), sizeof ci);
  const bool input = ci.isInput != 0;
  const int32_t limit = std::min<int32_t>(input ? m_.m_mixer_channels_in : m_.m_mixer_channels_out, kMixerMaxChannels);
  ci.name[sizeof ci.name - 1] = 0;
  dbg_logf("(before) ", "#:%d, isInput:%d, isActive:%d, channelGroup:%d, type:%d, name:%s", ci.channel, ci.isInput,
           ci.isActive, ci.channelGroup, ci.type, ci.name);
  if (ci.channel >= 0 && ci.channel < limit) {
    const ASIOChannelInfo& t = v_.m_channels[(input ? 0 : kMixerMaxChannels) + ci.channel];
    ci.isActive = t.isActive;
    ci.channelGroup = t.channelGroup;
    ci.type = t.type;
    std::memcpy(ci.name, t.name, sizeof ci.name);
    h.result = ASE_OK;
  } else {
    ci.isActive = ci.channelGroup = ci.type = 0;
    std::memset(ci.name, 0, sizeof ci.name);
    h.result = ASE_NotPresent;
  }
  std::memcpy(body_.data(), &ci, sizeof ci);
  dbg_logf("(after) ", "return:%d, #:%d, isInput:%d, isActive:%d, channelGroup:%d, type:%d, name:%s", h.result,
           ci.channel, ci.isInput, ci.isActive, ci.channelGroup, ci.type, ci.name);
}

void CvasioConnection::create_buffers(NPA_HEADER& h) {
  const int32_t stride = npa_buffer_info_size(h.ptr_size);
  const int32_t asked = h.param.i32[0];
  dbg_logf("NPA_FUNCTIONCODE_ASIOCreateBuffers ", "numChannels:%d bufferSize:%d", asked, h.param.i32[1]);
  v_.m_timeinfo_support = 2;
  v_.clear_mapping();
  const int32_t entries = std::min<int32_t>(asked, h.body_size / stride);
  h.result = ASE_OK;
  // Checked whole before anything is marked.
  if (asked > NPA_MAX_BUFFER_ENTRIES || asked < 0) h.result = ASE_InvalidParameter;
  for (int32_t i = 0; i < entries && h.result == ASE_OK; ++i) {
    int32_t channel = 0;
    std::memcpy(&channel, body_.data() + i * stride + 4, 4);
    if (channel < 0 || channel >= kMixerMaxChannels) h.result = ASE_InvalidParameter;
  }
  if (h.result != ASE_OK) return;
  for (int32_t i = 0; i < entries; ++i) {
    int32_t is_input = 0, channel = 0;
    std::memcpy(&is_input, body_.data() + i * stride, 4);
    std::memcpy(&channel, body_.data() + i * stride + 4, 4);
    const int input = is_input ? 1 : 0;
    v_.m_channels[(input ? 0 : kMixerMaxChannels) + channel].isActive = 1;
    dbg_logf("info: ", "%d %d %x %x", is_input, channel, (channel + 64 * input) * 0x20000,
             (channel + 64 * input + 32) * 0x20000);
  }
}

DWORD WINAPI Cvasio::npf_thread_func(LPVOID p) {
  auto* self = static_cast<Cvasio*>(p);
  dbg_set_module_tag("[XQ_NP]");
  dbg_log("Cvasio::npf_thread_func", "npf_thread_func() start\n");
  DWORD task = 0;
  HANDLE mm = AvSetMmThreadCharacteristicsW(WSTR("Pro Audio"), &task);
  if (mm) AvSetMmThreadPriority(mm, AVRT_PRIORITY_CRITICAL);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  while (self->m_run && WaitForSingleObject(self->m_stop, 0) != WAIT_OBJECT_0) self->npf_thread_function_svr();
  if (mm) AvRevertMmThreadCharacteristics(mm);
  dbg_log("Cvasio::npf_thread_func", "npf_thread_func() stop\n");
  return 0;
}

void Cvasio::npf_thread_function_svr() {
  HANDLE pipe = CreateNamedPipeW(xq_names::kFunctionPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, NPA_FUNCTION_PIPE_BUFFER,
                                 NPA_FUNCTION_PIPE_BUFFER, NPA_PIPE_DEFAULT_TIMEOUT, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    dbg_logf("Cvasio::npf_thread_function_svr", "CreateNamedPipe:%lu", static_cast<unsigned long>(GetLastError()));
    WaitForSingleObject(m_stop, 1000);  // neither spin nor keep the stop from ending it
    return;
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event && pipe_connect(pipe, event, m_stop)) {
    CvasioConnection c(*this, pipe, event);
    c.serve();
    if (!c.exited()) {
      dbg_log("Cvasio::npf_thread_function_svr auto exit because of f_exit_or_not", nullptr);
      m_client_started = 0;  // a client gone mid-stream is stopped as its ASIOSTOP would
      cbc_close();
      // An abort still running finishes before the next client is served.
      while (abort_running.load()) Sleep(5);
      m_mixer->vasio_exit();
      // Its last output halves would otherwise play on and on through the device outputs.
      clear_mapping();
    }
  }
  FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
  if (event) CloseHandle(event);
}
