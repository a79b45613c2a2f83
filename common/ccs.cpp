#include "common/ccs.h"

CCS::CCS() : m_flag(0) { InitializeCriticalSection(&m_cs); }

CCS::~CCS() { DeleteCriticalSection(&m_cs); }
