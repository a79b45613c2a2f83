// A spy between the engine and the bound device parameter library: every slot
// of a table is replaced by a forwarder that counts its calls and checks that
// the given lock is held by the caller (another thread cannot take it).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "common/ccs.h"
#include "mixer/evr_function_table.h"

namespace xqt::evrspy {

constexpr int kFirstSetter = 12, kSetSample = 21, kGetSample = 22;
static_assert(kEvrFunctionCount == 23);

struct State {
  EvrFunctionTable real{};
  CCS* lock = nullptr;
  std::atomic<int> calls[kEvrFunctionCount]{};
  std::atomic<int> unlocked{};
};

inline State& state() {
  static State s;
  return s;
}

// Function pointers of other types, through the one type the compiler takes for any.
template <class To, class From>
To fn_cast(From f) {
  return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

inline FARPROC* slots(EvrFunctionTable* t) { return reinterpret_cast<FARPROC*>(t); }
inline FARPROC real_slot(int i) { return slots(&state().real)[i]; }

inline DWORD WINAPI try_lock(LPVOID p) {
  auto* cs = static_cast<CRITICAL_SECTION*>(p);
  if (!TryEnterCriticalSection(cs)) return 0;
  LeaveCriticalSection(cs);
  return 1;
}

inline void note(int slot) {
  State& s = state();
  s.calls[slot]++;
  if (!s.lock) return;
  HANDLE t = CreateThread(nullptr, 0, try_lock, &s.lock->m_cs, 0, nullptr);
  DWORD free_for_others = 1;
  if (t) {
    WaitForSingleObject(t, INFINITE);
    GetExitCodeThread(t, &free_for_others);
    CloseHandle(t);
  }
  if (free_for_others) s.unlocked++;
}

template <int Slot>
int spy_get(unsigned char* out) {
  note(Slot);
  return fn_cast<EvrGetFn>(real_slot(Slot))(out);
}
template <int Slot>
int spy_set(uint32_t value) {
  note(Slot);
  return fn_cast<EvrSetFn>(real_slot(Slot))(value);
}
inline int spy_set_sample(uint32_t* rate) {
  note(kSetSample);
  return fn_cast<EvrSetSampleFn>(real_slot(kSetSample))(rate);
}
inline int spy_get_sample(void* unused) {
  note(kGetSample);
  return fn_cast<EvrGetSampleFn>(real_slot(kGetSample))(unused);
}

template <int Slot>
FARPROC forwarder() {
  if constexpr (Slot < kFirstSetter) return fn_cast<FARPROC>(&spy_get<Slot>);
  else if constexpr (Slot < kSetSample) return fn_cast<FARPROC>(&spy_set<Slot>);
  else if constexpr (Slot == kSetSample) return fn_cast<FARPROC>(&spy_set_sample);
  else return fn_cast<FARPROC>(&spy_get_sample);
}

template <size_t... I>
void put_forwarders(EvrFunctionTable* t, std::index_sequence<I...>) {
  ((slots(t)[I] = slots(t)[I] ? forwarder<static_cast<int>(I)>() : nullptr), ...);
}

inline void reset() {
  for (auto& c : state().calls) c = 0;
  state().unlocked = 0;
}

// Puts the spy into a bound table; `lock` (may be null) must be held around every call.
inline void install(EvrFunctionTable* table, CCS* lock) {
  State& s = state();
  s.real = *table;
  s.lock = lock;
  put_forwarders(table, std::make_index_sequence<kEvrFunctionCount>());
  reset();
}

// Calls since the last reset, slot by slot, as "slot:count" for those called.
inline std::string called() {
  std::string out;
  for (int i = 0; i < kEvrFunctionCount; ++i)
    if (int n = state().calls[i]) out += std::to_string(i) + ":" + std::to_string(n) + " ";
  return out;
}

// Whether anything but the device count was asked for since the last reset.
inline bool beyond_the_count() {
  for (int i = 1; i < kEvrFunctionCount; ++i)
    if (state().calls[i]) return true;
  return false;
}

}  // namespace xqt::evrspy
