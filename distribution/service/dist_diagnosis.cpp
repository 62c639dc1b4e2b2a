/*
 * Keeps one atomic pointer, not owned here, so tracing threads need no lock.
 */
#include "distribution/service/dist_diagnosis.h"

#include <atomic>

namespace {
std::atomic<CDiagnosisBase*> g_diagnosis{nullptr};
}

void SetDistDiagnosis(CDiagnosisBase* diagnosis) { g_diagnosis.store(diagnosis); }
CDiagnosisBase* DistDiagnosis() { return g_diagnosis.load(); }
