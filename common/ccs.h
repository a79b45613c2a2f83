// CCS: a critical section with a flag, the lock base of the mixer processes'
// classes, and a scope guard for it.
#pragma once

#include "platform/win32.h"

class CCS {
 public:
  CCS();
  ~CCS();
  CCS(const CCS&) = delete;
  CCS& operator=(const CCS&) = delete;

  void Lock() { EnterCriticalSection(&m_cs); }
  void Unlock() { LeaveCriticalSection(&m_cs); }
  // Takes the lock only when no other thread holds it.
  bool TryLock() { return TryEnterCriticalSection(&m_cs) != FALSE; }

  CRITICAL_SECTION m_cs;
  int m_flag;
};

class CCSLock {
 public:
  explicit CCSLock(CCS& cs) : m_ccs(cs) { m_ccs.Lock(); }
  ~CCSLock() { m_ccs.Unlock(); }
  CCSLock(const CCSLock&) = delete;
  CCSLock& operator=(const CCSLock&) = delete;

 private:
  CCS& m_ccs;
};
