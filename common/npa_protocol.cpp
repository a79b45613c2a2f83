/*
 * Stamps new pipe messages and classifies message codes, without state or pipe I/O of its own. The
 * predicates settle which codes are carried out and which are answered, so both ends must agree on
 * them, or one could wait for a reply that is not sent.
 */
#include "common/npa_protocol.h"

#include <cstring>

void npa_init_request(NPA_HEADER* h, uint32_t code) {
  // Clearing first leaves body_size 0, so a request with a body must set it after this call.
  std::memset(h, 0, sizeof(*h));
  std::memcpy(h->magic, NPA_MAGIC_FUNCTION, NPA_MAGIC_SIZE);
  h->code = code;
  h->kind = NPA_KIND_FUNCTION_REQUEST;
  h->ptr_size = static_cast<uint8_t>(sizeof(void*));
  h->req_mark = 1;
}

void npa_init_callback(NPA_CALLBACK_MSG* m, uint32_t code) {
  std::memset(m, 0, sizeof(*m));
  std::memcpy(m->header.magic, NPA_MAGIC_CALLBACK, NPA_MAGIC_SIZE);
  m->header.code = code;
  m->header.kind = NPA_KIND_CALLBACK_REQUEST;
}

bool npa_is_function_magic(const NPA_HEADER* h) {
  return std::memcmp(h->magic, NPA_MAGIC_FUNCTION, NPA_MAGIC_SIZE) == 0;
}

bool npa_is_callback_magic(const NPA_HEADER* h) {
  return std::memcmp(h->magic, NPA_MAGIC_CALLBACK, NPA_MAGIC_SIZE) == 0;
}

// The range covers 0xAF11 to 0xAF1F, so 0xAF20 falls outside it, and OutputReady (0xAF32) is
// refused although it has a name.
bool npa_function_code_served(uint32_t code) {
  return code == NPA_FUNCTIONCODE_DISCONNECT ||
         (code >= NPA_FUNCTIONCODE_ASIOINIT && code <= NPA_FUNCTIONCODE_ASIOCreateBuffers) ||
         code == NPA_FUNCTIONCODE_ASIODisposeBuffers || code == NPA_FUNCTIONCODE_ASIOControlPanel ||
         code == NPA_FUNCTIONCODE_ASIOFuture;
}

bool npa_function_code_answered(uint32_t code) {
  return npa_function_code_served(code) && code != NPA_FUNCTIONCODE_DISCONNECT;
}

bool npa_future_has_body(int32_t selector) {
  switch (selector) {
    case kAsioSetInputMonitor:
    case kAsioSetIoFormat:
    case kAsioGetIoFormat:
    case kAsioCanDoIoFormat:
    case kAsioGetInternalBufferSamples:
      return true;
    default:
      return false;
  }
}

bool npa_callback_code_known(uint32_t code) {
  return code >= NPA_CALLBACK_bufferSwitch && code <= NPA_CALLBACK_asioMessage;
}

// The two buffer switch codes are known yet unanswered, so a sender must not wait for a reply to
// them.
bool npa_callback_code_answered(uint32_t code) {
  return code == NPA_CALLBACK_sampleRateDidChange || code == NPA_CALLBACK_asioMessage;
}
