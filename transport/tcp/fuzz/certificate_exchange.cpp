/*
 * Runs two security contexts against each other in memory, handing the output of one to the other
 * as input, with no socket between them. RunGenuine drives the handshake for both public
 * operations: one records the messages, the other stops it before a chosen message and feeds the
 * given tokens instead. Each handshake or decryption step goes through ExchangeSide::Take, which
 * checks the result code and the output length. The certificates must be in place before a side is
 * created, so both operations prepare them first.
 */
#include "transport/tcp/fuzz/certificate_exchange.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/registry/registry_api.h"
#include "platform/security/tests/test_pki.h"
#include "transport/tcp/security/sspi_cred_ssp.h"

namespace grendam::fuzz {

namespace {

using zyl::tcp::CSSPIBase;
using zyl::tcp::CSSPICredSSP;
using Bytes = std::vector<BYTE>;

constexpr DWORD kCapacity = CSSPIBase::kOutputCapacity;
constexpr size_t kMaxRounds = 12;

// REG_SZ data is sized in bytes with its terminating zero: "node1" takes (5 + 1) * 2 = 12.
bool SetName(const char16_t* name, const std::u16string& value) {
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                         name, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
}

// The result codes a step may return. A code missing from this list makes Take report a broken
// property, which ends in a trap in the fuzz target, so a new code of CSSPIBase that a step can
// return belongs here too.
bool KnownResult(int result) {
  switch (result) {
    case CSSPIBase::kDone:
    case CSSPIBase::kContinue:
    case CSSPIBase::kWrongState:
    case CSSPIBase::kOutputTooSmall:
    case CSSPIBase::kMessageTooLong:
    case CSSPIBase::kPlatformFailed:
    case CSSPIBase::kInputTooLarge:
    case CSSPIBase::kExpired:
    case CSSPIBase::kIncomplete:
    case CSSPIBase::kRenegotiate:
    case CSSPIBase::kNoServerCertificate:
      return true;
    default:
      return false;
  }
}

// One side of the exchange.
struct ExchangeSide {
  explicit ExchangeSide(bool listening_side) : listening(listening_side) {
    security.SetTargetName(kExchangeTarget);
  }
  bool Established() const { return security.GetState() == CSSPIBase::kEstablished; }
  // A handshake step, or a decryption once established; false when a
  // property broke.
  bool Take(const Bytes& in, Bytes* out, int* result) {
    // Restores the full size, since the previous step cut the buffer down to its output.
    out->assign(kCapacity, 0);
    DWORD length = 0;
    // Read before the step, because the step itself may complete the handshake. Its output is then
    // still a token for the peer and must be kept, while decrypted data is dropped.
    const bool established = Established();
    if (established)
      *result = security.Decrypt(in.data(), static_cast<DWORD>(in.size()), out->data(), kCapacity,
                                 &length);
    else if (listening)
      *result = security.Accept(in.data(), static_cast<DWORD>(in.size()), out->data(), kCapacity,
                                &length);
    else
      *result = security.Connect(in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                                 out->data(), kCapacity, &length);
    // The length is checked before the resize below, which would otherwise hide an output beyond
    // the buffer.
    if (!KnownResult(*result) || length > kCapacity) return false;
    out->resize(established ? 0 : length);
    return true;
  }
  const bool listening;
  CSSPICredSSP security;
};

// kIncomplete only means that more input is needed, so it does not count as a failure.
bool Failed(int result) {
  return result != CSSPIBase::kDone && result != CSSPIBase::kContinue &&
         result != CSSPIBase::kIncomplete;
}

// The genuine exchange: the connecting side starts; each message goes to
// the other side until both are established or `stop` says the side under
// test must not get the next one. *under_test_received counts the messages
// it got.
enum class Outcome { kStopped, kEstablished, kBroken };
// With genuine = 2 the side under test takes two messages and the run stops before the third. If
// the handshake completes earlier, the outcome is kEstablished. A null under_test never stops the
// run.
Outcome RunGenuine(ExchangeSide& listening, ExchangeSide& connecting, const ExchangeSide* under_test, size_t genuine,
                   RecordedExchange* record) {
  Bytes message, answer;
  int result = 0;
  // The connecting side opens without input, which Take passes as a null pointer. Only kContinue
  // fits here, as the handshake cannot be complete before the listening side has answered.
  if (!connecting.Take({}, &message, &result) || result != CSSPIBase::kContinue)
    return Outcome::kBroken;
  ExchangeSide* to = &listening;
  size_t received = 0;
  // The bound ends an exchange in which both sides keep answering; the check after the loop still
  // accepts a handshake that completes in the last round.
  for (size_t round = 0; round < kMaxRounds; ++round) {
    if (listening.Established() && connecting.Established()) return Outcome::kEstablished;
    // With genuine = 0 a listening side stops before its first message, while a connecting side
    // has already produced its opening one.
    if (to == under_test && received++ == genuine) return Outcome::kStopped;
    if (record != nullptr)
      (to == &listening ? record->to_listening : record->to_connecting).push_back(message);
    if (!to->Take(message, &answer, &result) || Failed(result)) return Outcome::kBroken;
    message.swap(answer);
    to = to == &listening ? &connecting : &listening;
    // A side that finished without a last token leaves nothing to pass on.
    if (message.empty() && !(listening.Established() && connecting.Established()))
      return Outcome::kBroken;
  }
  return listening.Established() && connecting.Established() ? Outcome::kEstablished
                                                             : Outcome::kBroken;
}

}  // namespace

// Returns false when a name or a certificate cannot be written.
bool PrepareCertificates() {
  // Once per instance root (a test process may move to a fresh instance).
  static bool prepared = false;
  static std::string prepared_root;
  const char* root = std::getenv("ZYL_ROOT");
  const std::string current = root != nullptr ? root : "";
  if (prepared && prepared_root == current) return true;
  if (!SetName(u"Hostname", u"node1") || !SetName(u"Domain", u"example.test")) return false;
  // The certificate helpers may throw; callers expect a plain false.
  try {
    zyl::test::TestPki pki("Plant Root CA");
    pki.WriteCa("ROOT", "plant_ca");
    pki.WriteCa("MY", "plant_ca");
    zyl::test::LeafOptions leaf;
    leaf.common_name = "node1.example.test";
    leaf.dns_names = {"node1.example.test"};
    pki.Issue("MY", "node1", leaf);
  } catch (...) {
    return false;
  }
  // Set only after every step succeeded, so a failed attempt is repeated by the next call.
  prepared = true;
  prepared_root = current;
  return true;
}

bool RecordCertificateExchange(RecordedExchange* record) {
  if (!PrepareCertificates()) return false;
  ExchangeSide listening(true), connecting(false);
  record->established =
      RunGenuine(listening, connecting, nullptr, 0, record) == Outcome::kEstablished;
  if (!record->established) return false;
  // One application record each way.
  for (ExchangeSide* from : {&connecting, &listening}) {
    // sizeof counts the terminating zero, so 19 bytes are sealed. The record is stored for the
    // peer's list but not decrypted here.
    static const char kText[] = "application record";
    Bytes sealed(kCapacity);
    DWORD length = 0;
    if (from->security.Encrypt(reinterpret_cast<const BYTE*>(kText), sizeof kText, sealed.data(),
                               kCapacity, &length) != CSSPIBase::kDone)
      return false;
    sealed.resize(length);
    (from == &connecting ? record->to_listening : record->to_connecting).push_back(sealed);
  }
  return true;
}

bool ExchangeWithReplacedInput(bool listening_under_test, size_t genuine,
                               const std::vector<std::vector<BYTE>>& tokens) {
  if (!PrepareCertificates()) return false;
  ExchangeSide listening(true), connecting(false);
  ExchangeSide& under_test = listening_under_test ? listening : connecting;
  // Both kStopped and kEstablished go on: the tokens then meet a running handshake or the
  // decryption.
  if (RunGenuine(listening, connecting, &under_test, genuine, nullptr) == Outcome::kBroken)
    return false;
  Bytes answer;
  for (const Bytes& token : tokens) {
    int result = 0;
    if (!under_test.Take(token, &answer, &result)) return false;
    // Refusing a token is a valid answer and ends the run with true; only a broken property gives
    // false.
    if (Failed(result)) break;
  }
  return true;
}

}  // namespace grendam::fuzz
