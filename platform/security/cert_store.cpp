/*
 * Loads PEM certificates from a directory per store and serves them through Windows-style store
 * and context handles. Opening goes through OpenNamed, LoadDirectory and MakeCert, so a store is a
 * snapshot of its directory at that moment. Searches resume through StartIndex, test candidates
 * with Matches or an issuer check, and hand out contexts through AddRef. Contexts from a store
 * count on the store's reference counter and keep the whole store alive, while contexts made from
 * bytes count on their own. Name functions build UTF-8 text and leave through PutWide, which
 * applies the length rules.
 */
#include "platform/security/cert_store.h"

#include <dirent.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/crypto/machine_key.h"

namespace zyl::platform {
namespace {

// The tags let AsStore and AsCert turn a null handle or one with another tag into nullptr, which
// the public functions then handle.
constexpr std::uint32_t kStoreMagic = 0x7A737472;  // "zstr"
constexpr std::uint32_t kCertMagic = 0x7A637274;   // "zcrt"

struct Store;

// A certificate context and everything its pointers point into. `context` is
// the first member, so a PCCERT_CONTEXT is the address of the object.
struct Cert {
  CERT_CONTEXT context{};
  CERT_INFO info{};
  std::uint32_t magic = kCertMagic;
  std::atomic<int> refs{0};  // used only for contexts outside a store
  // Null for a context made by CertCreateCertificateContext. For a store member it is a plain back
  // pointer that is not counted; a counted one would keep the store from ever reaching zero.
  Store* store = nullptr;
  X509* x509 = nullptr;
  // These buffers back the pointers in `info` and `context`, so they must not change once MakeCert
  // has set those pointers.
  std::vector<BYTE> der, serial, issuer, subject, public_key, algorithm_params, key_params;
  std::string signature_oid, key_oid, key_path, friendly_path;
  std::vector<std::string> extension_oids;
  std::vector<std::vector<BYTE>> extension_values;
  std::vector<CERT_EXTENSION> extensions;
  ~Cert() { X509_free(x509); }
};

// The count is one for the open handle plus one per context handed out. After opening and two
// finds it is 3; closing makes it 2, and freeing the second context deletes the store with its
// certificates.
struct Store {
  std::uint32_t magic = kStoreMagic;
  std::atomic<int> refs{1};
  std::vector<std::unique_ptr<Cert>> certs;
};

void ReleaseStore(Store* store) {
  // fetch_sub returns the value before the subtraction, so 1 means that this caller held the last
  // reference.
  if (store->refs.fetch_sub(1) == 1) {
    store->magic = 0;
    delete store;
  }
}

Cert* AsCert(PCCERT_CONTEXT context) {
  if (context == nullptr) return nullptr;
  auto* cert = reinterpret_cast<Cert*>(const_cast<CERT_CONTEXT*>(context));
  return cert->magic == kCertMagic ? cert : nullptr;
}
Store* AsStore(HCERTSTORE handle) {
  auto* store = static_cast<Store*>(handle);
  return store != nullptr && store->magic == kStoreMagic ? store : nullptr;
}

// Hands out one more reference to a context.
PCCERT_CONTEXT AddRef(Cert* cert) {
  // Counting on the store lets a member context outlive an ordinary CertCloseStore.
  if (cert->store != nullptr) {
    cert->store->refs.fetch_add(1);
  } else {
    cert->refs.fetch_add(1);
  }
  return &cert->context;
}

std::string Oid(const ASN1_OBJECT* obj) {
  char buf[128];
  // The last argument asks for dotted digits instead of a name. The return value is the full
  // length even when the text was cut, so the copy is capped at 127 characters.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 ? std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)) : std::string();
}

template <class T, class F>
std::vector<BYTE> Der(const T* value, F encode) {
  unsigned char* p = nullptr;
  // With `p` null, the encoder allocates the buffer itself, which is why it is released with
  // OPENSSL_free. A failed encoding gives an empty vector.
  int n = encode(const_cast<T*>(value), &p);
  std::vector<BYTE> out;
  if (n > 0) out.assign(p, p + n);
  OPENSSL_free(p);
  return out;
}

FILETIME ToFileTime(const ASN1_TIME* t) {
  struct tm tm {};
  FILETIME ft{};
  // A missing or unreadable time yields a zero FILETIME.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return ft;
  // Certificate times are UTC; mktime would shift them by the local time zone.
  std::int64_t unix_seconds = timegm(&tm);
  // Moves the epoch from 1970 to 1601 and scales seconds to 100 ns ticks: Unix time 0 becomes
  // 116444736000000000.
  std::uint64_t ticks = static_cast<std::uint64_t>(unix_seconds + 11644473600LL) * 10000000ULL;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

// Builds a context over a certificate; takes ownership of `x509`.
std::unique_ptr<Cert> MakeCert(X509* x509) {
  auto cert = std::make_unique<Cert>();
  // Stored before anything can fail, so an early return frees the certificate through ~Cert.
  cert->x509 = x509;
  cert->der = Der(x509, i2d_X509);
  if (cert->der.empty()) return nullptr;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x509);
  cert->serial.assign(serial->data, serial->data + serial->length);
  // OpenSSL keeps the serial number with the high byte first, CryptoAPI with the low byte first:
  // 01 02 03 becomes 03 02 01.
  std::reverse(cert->serial.begin(), cert->serial.end());
  cert->issuer = Der(X509_get_issuer_name(x509), i2d_X509_NAME);
  cert->subject = Der(X509_get_subject_name(x509), i2d_X509_NAME);
  cert->signature_oid = Oid(X509_get0_tbs_sigalg(x509)->algorithm);
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(x509);
  ASN1_OBJECT* key_alg = nullptr;
  const unsigned char* key_bytes = nullptr;
  int key_len = 0;
  // When the key cannot be read, the key OID and key bytes stay empty, and the context is still
  // built.
  if (X509_PUBKEY_get0_param(&key_alg, &key_bytes, &key_len, nullptr, pub) == 1) {
    cert->key_oid = Oid(key_alg);
    cert->public_key.assign(key_bytes, key_bytes + key_len);
  }
  int count = X509_get_ext_count(x509);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(x509, i);
    cert->extension_oids.push_back(Oid(X509_EXTENSION_get_object(ext)));
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
    cert->extension_values.emplace_back(v->data, v->data + v->length);
  }
  // A second pass is needed because growing `extension_oids` moves its strings, and short ones
  // keep their text inside the string object. Pointers taken in the first loop could dangle.
  for (int i = 0; i < count; ++i) {
    CERT_EXTENSION e{};
    e.pszObjId = cert->extension_oids[i].data();
    e.fCritical = X509_EXTENSION_get_critical(X509_get_ext(x509, i)) ? TRUE : FALSE;
    e.Value = {static_cast<DWORD>(cert->extension_values[i].size()), cert->extension_values[i].data()};
    cert->extensions.push_back(e);
  }
  // The pointers set from here on lead into members of the same heap object, so passing the
  // unique_ptr around does not disturb them.
  CERT_INFO& info = cert->info;
  // Both sides count versions from zero, so an X.509 v3 certificate gives 2.
  info.dwVersion = static_cast<DWORD>(X509_get_version(x509));
  info.SerialNumber = {static_cast<DWORD>(cert->serial.size()), cert->serial.data()};
  info.SignatureAlgorithm.pszObjId = cert->signature_oid.data();
  info.Issuer = {static_cast<DWORD>(cert->issuer.size()), cert->issuer.data()};
  info.Subject = {static_cast<DWORD>(cert->subject.size()), cert->subject.data()};
  info.NotBefore = ToFileTime(X509_get0_notBefore(x509));
  info.NotAfter = ToFileTime(X509_get0_notAfter(x509));
  info.SubjectPublicKeyInfo.Algorithm.pszObjId = cert->key_oid.data();
  // The final 0 is the number of unused bits in the key's bit string.
  info.SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(cert->public_key.size()),
                                         cert->public_key.data(), 0};
  info.cExtension = static_cast<DWORD>(cert->extensions.size());
  info.rgExtension = cert->extensions.empty() ? nullptr : cert->extensions.data();
  cert->context.dwCertEncodingType = X509_ASN_ENCODING;
  cert->context.pbCertEncoded = cert->der.data();
  cert->context.cbCertEncoded = static_cast<DWORD>(cert->der.size());
  cert->context.pCertInfo = &cert->info;
  return cert;
}

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  // The size test comes first because the subtraction would wrap for a string shorter than the
  // suffix.
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

void LoadDirectory(Store* store, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened leaves the store empty and is not an error here.
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (EndsWith(name, ".pem") || EndsWith(name, ".crt") || EndsWith(name, ".cer")) names.push_back(name);
  }
  ::closedir(d);
  // readdir has no defined order; sorting makes the enumeration order, and so the first match of a
  // search, repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    // Reads the first certificate of the file only. Files that cannot be opened or parsed are
    // skipped, so one bad file does not block the store.
    X509* x509 = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (x509 == nullptr) continue;
    auto cert = MakeCert(x509);
    if (!cert) continue;
    // The three accepted suffixes are four characters long, so "web.pem" gives the stem "web" and
    // the companions "web.key" and "web.friendly". Neither companion has to exist at this point.
    std::string stem = dir + "/" + name.substr(0, name.size() - 4);
    cert->key_path = stem + ".key";
    cert->friendly_path = stem + ".friendly";
    cert->store = store;
    cert->context.hCertStore = store;
    store->certs.push_back(std::move(cert));
  }
}

// The name becomes part of a path, so slashes and dots are refused along with empty names and
// names over 64 characters.
bool ValidStoreName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

HCERTSTORE OpenNamed(std::string name, DWORD flags) {
  // Upper-casing makes "root" and "Root" open the same directory, "ROOT".
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!ValidStoreName(name)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  std::string dir = CertStoreDirectory(name.c_str());
  // Without this flag, a missing directory opens as an empty store.
  if ((flags & CERT_STORE_OPEN_EXISTING_FLAG) && ::access(dir.c_str(), F_OK) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto* store = new Store();
  LoadDirectory(store, dir);
  return store;
}

// X.500 key of an attribute as Windows writes it, or empty for "OID.<dotted>".
const char* X500Key(int nid) {
  switch (nid) {
    case NID_commonName: return "CN";
    case NID_localityName: return "L";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_pkcs9_emailAddress: return "E";
    case NID_countryName: return "C";
    case NID_stateOrProvinceName: return "S";
    case NID_streetAddress: return "STREET";
    case NID_title: return "T";
    case NID_givenName: return "G";
    case NID_initials: return "I";
    case NID_surname: return "SN";
    case NID_domainComponent: return "DC";
    case NID_serialNumber: return "SERIALNUMBER";
    // Null makes NameToString fall back to the dotted OID.
    default: return nullptr;
  }
}

std::string EntryValue(const X509_NAME_ENTRY* entry) {
  unsigned char* utf8 = nullptr;
  // Converts the ASN.1 string types to UTF-8. A failure returns a negative length and leaves the
  // result empty.
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string Quote(const std::string& v, DWORD flags) {
  if (flags & CERT_NAME_STR_NO_QUOTING_FLAG) return v;
  // The empty test must come first, since front and back are undefined on an empty string.
  bool quote = v.empty() || v.front() == ' ' || v.back() == ' ' ||
               v.find_first_of(",+=\"\n<>#;") != std::string::npos;
  if (!quote) return v;
  std::string out = "\"";
  for (char c : v) {
    // An inner quote is doubled: a"b becomes "a""b". A value such as Acme, Inc only gets the
    // surrounding quotes.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string NameToString(const X509_NAME* name, DWORD type) {
  // The low 16 bits select the format; the flags tested below lie above them.
  DWORD kind = type & 0xFFFF;
  const char* separator = (type & CERT_NAME_STR_SEMICOLON_FLAG) ? "; "
                          : (type & CERT_NAME_STR_CRLF_FLAG)    ? "\r\n"
                                                                : ", ";
  const char* plus = (type & CERT_NAME_STR_NO_PLUS_FLAG) ? " " : " + ";
  int count = X509_NAME_entry_count(name);
  std::vector<int> order;
  for (int i = 0; i < count; ++i) order.push_back(i);
  // Reversing the indexes keeps attributes of one RDN next to each other, so the set comparison
  // below still works.
  if (type & CERT_NAME_STR_REVERSE_FLAG) std::reverse(order.begin(), order.end());
  std::string out;
  int previous_set = -1;
  for (size_t k = 0; k < order.size(); ++k) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, order[k]);
    int set = X509_NAME_ENTRY_set(entry);
    // Entries with the same set number belong to one RDN. With CN=a and OU=b in set 0 and O=c in
    // set 1, the result is "CN=a + OU=b, O=c".
    if (k > 0) out += set == previous_set ? plus : separator;
    previous_set = set;
    // The simple format lists the values without keys.
    if (kind != CERT_SIMPLE_NAME_STR) {
      const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
      const char* key = kind == CERT_X500_NAME_STR ? X500Key(OBJ_obj2nid(obj)) : nullptr;
      if (key != nullptr) {
        out += key;
      } else {
        out += kind == CERT_X500_NAME_STR ? "OID." + Oid(obj) : Oid(obj);
      }
      out += "=";
    }
    out += Quote(EntryValue(entry), type);
  }
  return out;
}

// Returns a new name that the caller must free, or null for a missing, empty or undecodable blob.
X509_NAME* DecodeName(const CERT_NAME_BLOB* blob) {
  if (blob == nullptr || blob->pbData == nullptr || blob->cbData == 0) return nullptr;
  const unsigned char* p = blob->pbData;
  return d2i_X509_NAME(nullptr, &p, static_cast<long>(blob->cbData));
}

// Copies a UTF-8 text out as a wide string with the Windows counting rules:
// the result counts the terminating null; a short buffer gets a cut string.
DWORD PutWide(const std::string& text, LPWSTR out, DWORD cch) {
  std::u16string wide = Utf8ToUtf16Lossy(text);
  DWORD needed = static_cast<DWORD>(wide.size() + 1);
  // A size query: nothing is written, and the result is the length needed including the null.
  if (out == nullptr || cch == 0) return needed;
  // For "abcdef" and a buffer of 4, three characters and the null are written and 4 is returned; a
  // size query for the same text returns 7.
  DWORD n = std::min<DWORD>(cch - 1, static_cast<DWORD>(wide.size()));
  std::memcpy(out, wide.data(), n * sizeof(WCHAR));
  out[n] = 0;
  return n + 1;
}

std::string FirstAttribute(const X509_NAME* name, int nid) {
  // Starting at -1 includes entry 0 in the search. A negative result means the attribute is absent
  // and gives an empty string.
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  return i >= 0 ? EntryValue(X509_NAME_get_entry(name, i)) : std::string();
}

std::string FirstAltName(X509* x509, int type) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr));
  std::string out;
  // Stops at the first non-empty match. A certificate without the extension gives a null list,
  // which skips the loop.
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && out.empty(); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == type) {
      // `type` must be GEN_DNS or GEN_EMAIL, because anything other than GEN_DNS is read as an
      // e-mail name.
      const ASN1_IA5STRING* s = type == GEN_DNS ? g->d.dNSName : g->d.rfc822Name;
      out.assign(reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string SimpleDisplay(X509* x509, const X509_NAME* name, bool issuer) {
  // The first non-empty attribute in this order wins; e-mail addresses are tried only when all
  // three are missing or empty.
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
    std::string v = FirstAttribute(name, nid);
    if (!v.empty()) return v;
  }
  // The alternative names describe the subject, so they are not consulted for the issuer.
  std::string email = issuer ? std::string() : FirstAltName(x509, GEN_EMAIL);
  return email.empty() ? FirstAttribute(name, NID_pkcs9_emailAddress) : email;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  // A missing file reads the same as an empty one, which lets callers fall back to another name.
  if (!in) return std::string();
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

bool ContainsIgnoreCase(const std::u16string& hay, const std::u16string& needle) {
  // Folds only the ASCII letters; other characters must match exactly.
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  // An empty needle is found in any text that is not empty itself.
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [&](char16_t a, char16_t b) { return lower(a) == lower(b); });
  return it != hay.end();
}

// Hashes the whole DER encoding, the usual certificate thumbprint. `out` must have room for 20
// bytes.
bool Sha1(const Cert* cert, unsigned char out[20]) {
  unsigned int n = 0;
  return EVP_Digest(cert->der.data(), cert->der.size(), out, &n, EVP_sha1(), nullptr) == 1;
}

// `type` decides how `para` is read. A null `para` matches nothing, except for CERT_FIND_ANY,
// which ignores it.
bool Matches(const Cert* cert, DWORD type, const void* para) {
  switch (type) {
    case CERT_FIND_ANY:
      return true;
    case CERT_FIND_SHA1_HASH: {
      auto* blob = static_cast<const CRYPT_HASH_BLOB*>(para);
      unsigned char hash[20];
      return blob != nullptr && blob->cbData == 20 && Sha1(cert, hash) &&
             std::memcmp(hash, blob->pbData, 20) == 0;
    }
    case CERT_FIND_SUBJECT_NAME:
    case CERT_FIND_ISSUER_NAME: {
      auto* blob = static_cast<const CERT_NAME_BLOB*>(para);
      const auto& name = type == CERT_FIND_SUBJECT_NAME ? cert->subject : cert->issuer;
      // Names are compared as encoded bytes, so the same text in another ASN.1 string type does
      // not match.
      return blob != nullptr && blob->cbData == name.size() &&
             std::memcmp(blob->pbData, name.data(), name.size()) == 0;
    }
    case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_ISSUER_STR_W:
    case CERT_FIND_SUBJECT_STR_A:
    case CERT_FIND_ISSUER_STR_A: {
      if (para == nullptr) return false;
      // The A variants are read as UTF-8, the W variants as null-terminated UTF-16.
      std::u16string needle = (type == CERT_FIND_SUBJECT_STR_A || type == CERT_FIND_ISSUER_STR_A)
                                  ? Utf8ToUtf16Lossy(static_cast<const char*>(para))
                                  : std::u16string(static_cast<const char16_t*>(para));
      bool subject = type == CERT_FIND_SUBJECT_STR_W || type == CERT_FIND_SUBJECT_STR_A;
      const X509_NAME* name = subject ? X509_get_subject_name(cert->x509) : X509_get_issuer_name(cert->x509);
      // The search runs over the formatted name including its keys, so "cn=web" finds "CN=web01,
      // O=Acme".
      return ContainsIgnoreCase(Utf8ToUtf16Lossy(NameToString(name, CERT_X500_NAME_STR)), needle);
    }
    case CERT_FIND_EXISTING: {
      auto* other = static_cast<PCCERT_CONTEXT>(para);
      return other != nullptr && other->cbCertEncoded == cert->der.size() &&
             std::memcmp(other->pbCertEncoded, cert->der.data(), cert->der.size()) == 0;
    }
    default:
      return false;
  }
}

// Must list the same types as Matches. It lets an unknown type fail as an invalid argument instead
// of looking like an empty search result.
bool KnownFindType(DWORD type) {
  switch (type) {
    case CERT_FIND_ANY: case CERT_FIND_SHA1_HASH: case CERT_FIND_SUBJECT_NAME:
    case CERT_FIND_ISSUER_NAME: case CERT_FIND_SUBJECT_STR_W: case CERT_FIND_ISSUER_STR_W:
    case CERT_FIND_SUBJECT_STR_A: case CERT_FIND_ISSUER_STR_A: case CERT_FIND_EXISTING:
      return true;
    default:
      return false;
  }
}

// Index just after `previous` in its store, or 0 when there is none. The
// previous context is released, as the enumeration functions do.
bool StartIndex(Store* store, PCCERT_CONTEXT previous, size_t* index) {
  *index = 0;
  if (previous == nullptr) return true;
  Cert* prev = AsCert(previous);
  // A context from another store, or from none, is refused and not released.
  if (prev == nullptr || prev->store != store) return false;
  for (size_t i = 0; i < store->certs.size(); ++i) {
    if (store->certs[i].get() == prev) *index = i + 1;
  }
  // The position is already known here, and the open store handle holds its own reference, so the
  // store outlives this release.
  CertFreeCertificateContext(previous);
  return true;
}

}  // namespace

// The certificate is borrowed: it lives as long as the context, and a user that keeps it longer
// must take its own reference, as AddStore does.
void* CertX509(PCCERT_CONTEXT context) {
  Cert* cert = AsCert(context);
  return cert ? cert->x509 : nullptr;
}

// The path is empty for a context that did not come from a store. The pointer is valid while the
// context is held.
const char* CertKeyPath(PCCERT_CONTEXT context) {
  Cert* cert = AsCert(context);
  return cert ? cert->key_path.c_str() : "";
}

// Takes the name as it is; OpenNamed does the upper-casing and checking beforehand.
std::string CertStoreDirectory(const char* store_name) {
  return CryptoInstanceRoot() + "/certs/" + store_name;
}

}  // namespace zyl::platform

using namespace zyl::platform;

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD /*dwEncodingType*/,
                         HCRYPTPROV_LEGACY /*hCryptProv*/, DWORD dwFlags, const void* pvPara) {
  if (pvPara == nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  // The location must be one of these two but does not affect the path, so both lead to the same
  // directory.
  DWORD location = dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK;
  if (location != CERT_SYSTEM_STORE_LOCAL_MACHINE && location != CERT_SYSTEM_STORE_CURRENT_USER) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  // The provider is compared as a pointer value, not as text, and decides whether `pvPara` is a
  // wide or a narrow name.
  if (lpszStoreProvider == CERT_STORE_PROV_SYSTEM_W)
    return OpenNamed(Utf16ToUtf8Lossy(static_cast<const char16_t*>(pvPara)), dwFlags);
  if (lpszStoreProvider == CERT_STORE_PROV_SYSTEM_A)
    return OpenNamed(static_cast<const char*>(pvPara), dwFlags);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY /*hProv*/, LPCWSTR szSubsystemProtocol) {
  if (szSubsystemProtocol == nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  return OpenNamed(Utf16ToUtf8Lossy(szSubsystemProtocol), CERT_SYSTEM_STORE_CURRENT_USER);
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
  if (hCertStore == nullptr) return TRUE;
  Store* store = AsStore(hCertStore);
  if (store == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Read before the release, because ReleaseStore may delete the store.
  bool pending = store->refs.load() > 1;
  if (dwFlags & CERT_CLOSE_STORE_FORCE_FLAG) {
    // Forced: the store and every context still handed out end here.
    store->magic = 0;
    delete store;
    return TRUE;
  }
  ReleaseStore(store);
  // The check flag changes only the result. With two contexts still out, the call returns FALSE,
  // yet the handle's reference is gone and the store ends with the last context.
  if (pending && (dwFlags & CERT_CLOSE_STORE_CHECK_FLAG)) {
    SetLastError(static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
    return FALSE;
  }
  return TRUE;
}

// `pPrevCertContext` is released by the call, so a loop that runs to null frees everything, while
// one that stops early must free the context it holds. The end is reported as CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  return CertFindCertificateInStore(hCertStore, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr,
                                    pPrevCertContext);
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD /*dwCertEncodingType*/,
                                          DWORD /*dwFindFlags*/, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
  Store* store = AsStore(hCertStore);
  size_t index = 0;
  // StartIndex comes last on purpose: it releases the previous context, which must not happen when
  // the store or the find type is invalid.
  if (store == nullptr || !KnownFindType(dwFindType) || !StartIndex(store, pPrevCertContext, &index)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  for (; index < store->certs.size(); ++index) {
    Cert* cert = store->certs[index].get();
    if (Matches(cert, dwFindType, pvFindPara)) return AddRef(cert);
  }
  SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return nullptr;
}

PCCERT_CONTEXT CertGetIssuerCertificateFromStore(HCERTSTORE hCertStore,
                                                 PCCERT_CONTEXT pSubjectContext,
                                                 PCCERT_CONTEXT pPrevIssuerContext,
                                                 DWORD* pdwFlags) {
  Store* store = AsStore(hCertStore);
  Cert* subject = AsCert(pSubjectContext);
  // The flags name the checks wanted on input and the checks that failed on output, so 0
  // afterwards means that the requested checks passed.
  DWORD wanted = pdwFlags ? *pdwFlags : 0;
  size_t index = 0;
  if (store == nullptr || subject == nullptr ||
      (wanted & ~(CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG)) != 0 ||
      !StartIndex(store, pPrevIssuerContext, &index)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  // A certificate that is its own issuer has no further one to find; the separate error code lets
  // a caller walking up a chain see that it has reached the top.
  if (X509_check_issued(subject->x509, subject->x509) == X509_V_OK) {
    SetLastError(static_cast<DWORD>(CRYPT_E_SELF_SIGNED));
    return nullptr;
  }
  for (; index < store->certs.size(); ++index) {
    Cert* candidate = store->certs[index].get();
    if (X509_check_issued(candidate->x509, subject->x509) != X509_V_OK) continue;
    DWORD failed = 0;
    if (wanted & CERT_STORE_SIGNATURE_FLAG) {
      EVP_PKEY* key = X509_get0_pubkey(candidate->x509);
      // A failed check does not skip the candidate; it is returned with the failure noted in the
      // flags.
      if (key == nullptr || X509_verify(subject->x509, key) != 1) failed |= CERT_STORE_SIGNATURE_FLAG;
    }
    // The dates tested are those of the subject, not of the issuer found.
    if ((wanted & CERT_STORE_TIME_VALIDITY_FLAG) &&
        (X509_cmp_current_time(X509_get0_notBefore(subject->x509)) > 0 ||
         X509_cmp_current_time(X509_get0_notAfter(subject->x509)) < 0))
      failed |= CERT_STORE_TIME_VALIDITY_FLAG;
    if (pdwFlags) *pdwFlags = failed;
    return AddRef(candidate);
  }
  SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return nullptr;
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD /*dwCertEncodingType*/, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded) {
  if (pbCertEncoded == nullptr || cbCertEncoded == 0) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  // d2i_X509 advances the pointer it is given, so a copy is passed and the original stays
  // available for the length check.
  const unsigned char* p = pbCertEncoded;
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(cbCertEncoded));
  // The parser must stop exactly at the end of the input; extra bytes after the certificate are
  // refused.
  if (x509 == nullptr || p != pbCertEncoded + cbCertEncoded) {
    X509_free(x509);
    SetLastError(static_cast<DWORD>(0x8009310Bu));  // CRYPT_E_ASN1_BADTAG
    return nullptr;
  }
  // MakeCert owns `x509` from here on, so its failure needs no X509_free.
  auto cert = MakeCert(x509);
  if (!cert) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The count starts at 0 in Cert; this is the caller's reference, given back with
  // CertFreeCertificateContext.
  cert->refs.store(1);
  return &cert.release()->context;
}

// No copy is made: the same address comes back with one more reference, and each reference needs
// its own free.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  Cert* cert = AsCert(pCertContext);
  return cert ? AddRef(cert) : nullptr;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  Cert* cert = AsCert(pCertContext);
  if (cert == nullptr) return TRUE;
  // For a store member only the store's count drops; the Cert itself is destroyed together with
  // the store.
  if (cert->store != nullptr) {
    ReleaseStore(cert->store);
  } else if (cert->refs.fetch_sub(1) == 1) {
    cert->magic = 0;
    delete cert;
  }
  return TRUE;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData) {
  Cert* cert = AsCert(pCertContext);
  if (cert == nullptr || pcbData == nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  std::vector<BYTE> value;
  if (dwPropId == CERT_SHA1_HASH_PROP_ID || dwPropId == CERT_MD5_HASH_PROP_ID ||
      dwPropId == CERT_SHA256_HASH_PROP_ID) {
    const EVP_MD* md = dwPropId == CERT_SHA1_HASH_PROP_ID ? EVP_sha1()
                       : dwPropId == CERT_MD5_HASH_PROP_ID ? EVP_md5()
                                                           : EVP_sha256();
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(cert->der.data(), cert->der.size(), hash, &n, md, nullptr) != 1) {
      SetLastError(static_cast<DWORD>(NTE_BAD_DATA));
      return FALSE;
    }
    value.assign(hash, hash + n);
  } else if (dwPropId == CERT_FRIENDLY_NAME_PROP_ID && !cert->friendly_path.empty() &&
             ::access(cert->friendly_path.c_str(), R_OK) == 0) {
    std::u16string wide = Utf8ToUtf16Lossy(ReadText(cert->friendly_path));
    // The terminating null is part of the value, so the name "Web" takes 4 units or 8 bytes.
    wide.push_back(u'\0');
    auto* p = reinterpret_cast<const BYTE*>(wide.data());
    value.assign(p, p + wide.size() * sizeof(char16_t));
  } else {
    // Also the result for a friendly name without a readable companion file.
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return FALSE;
  }
  DWORD size = static_cast<DWORD>(value.size());
  // A null buffer asks for the size only and succeeds; a buffer that is too short gets the size
  // too, but with ERROR_MORE_DATA.
  if (pvData == nullptr) {
    *pcbData = size;
    return TRUE;
  }
  if (*pcbData < size) {
    *pcbData = size;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(pvData, value.data(), size);
  *pcbData = size;
  return TRUE;
}

BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, PCERT_ENHKEY_USAGE pUsage,
                             DWORD* pcbUsage) {
  Cert* cert = AsCert(pCertContext);
  if (cert == nullptr || pcbUsage == nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  std::vector<std::string> oids;
  // Tells a missing extension from one that lists no usages, since `oids` is empty in both cases.
  bool present = false;
  // No usage is kept as a property, so a property-only request finds nothing.
  if (!(dwFlags & CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG)) {
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(cert->x509, NID_ext_key_usage, nullptr, nullptr));
    if (eku != nullptr) {
      present = true;
      for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) oids.push_back(Oid(sk_ASN1_OBJECT_value(eku, i)));
      EXTENDED_KEY_USAGE_free(eku);
    }
  }
  // One block: the structure, the pointer array, then the strings.
  size_t size = sizeof(CERT_ENHKEY_USAGE) + oids.size() * sizeof(LPSTR);
  // On a 64-bit build, the single OID "1.3.6.1.5.5.7.3.1" needs 16 bytes for the structure, 8 for
  // the pointer and 18 for the text with its null, 42 in all.
  for (const auto& o : oids) size += o.size() + 1;
  if (pUsage == nullptr) {
    *pcbUsage = static_cast<DWORD>(size);
  } else if (*pcbUsage < size) {
    *pcbUsage = static_cast<DWORD>(size);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  } else {
    auto* base = reinterpret_cast<BYTE*>(pUsage);
    // The array entries point into this same buffer, so the caller frees one block but cannot use
    // a byte copy of it after the original is gone.
    auto** array = reinterpret_cast<LPSTR*>(base + sizeof(CERT_ENHKEY_USAGE));
    char* text = reinterpret_cast<char*>(array + oids.size());
    pUsage->cUsageIdentifier = static_cast<DWORD>(oids.size());
    pUsage->rgpszUsageIdentifier = oids.empty() ? nullptr : array;
    for (size_t i = 0; i < oids.size(); ++i) {
      array[i] = text;
      std::memcpy(text, oids[i].c_str(), oids[i].size() + 1);
      text += oids[i].size() + 1;
    }
    *pcbUsage = static_cast<DWORD>(size);
  }
  // No usage extension means "valid for every use": success with no
  // identifiers and CRYPT_E_NOT_FOUND as the last error.
  SetLastError(present ? ERROR_SUCCESS : static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return TRUE;
}

DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                         void* pvTypePara, LPWSTR pszNameString, DWORD cchNameString) {
  Cert* cert = AsCert(pCertContext);
  // An invalid context gives an empty string, so the result is 1 for the null alone, as it is for
  // an unknown type or an absent attribute.
  if (cert == nullptr) return PutWide(std::string(), pszNameString, cchNameString);
  bool issuer = (dwFlags & CERT_NAME_ISSUER_FLAG) != 0;
  const X509_NAME* name = issuer ? X509_get_issuer_name(cert->x509) : X509_get_subject_name(cert->x509);
  std::string text;
  switch (dwType) {
    case CERT_NAME_SIMPLE_DISPLAY_TYPE:
      text = SimpleDisplay(cert->x509, name, issuer);
      break;
    case CERT_NAME_FRIENDLY_DISPLAY_TYPE:
      // The companion file and the alternative names describe the subject, so issuer requests in
      // these cases go straight to the name's attributes.
      text = issuer ? std::string() : ReadText(cert->friendly_path);
      if (text.empty()) text = SimpleDisplay(cert->x509, name, issuer);
      break;
    case CERT_NAME_DNS_TYPE:
      text = issuer ? std::string() : FirstAltName(cert->x509, GEN_DNS);
      if (text.empty()) text = FirstAttribute(name, NID_commonName);
      break;
    case CERT_NAME_EMAIL_TYPE:
      text = issuer ? std::string() : FirstAltName(cert->x509, GEN_EMAIL);
      if (text.empty()) text = FirstAttribute(name, NID_pkcs9_emailAddress);
      break;
    case CERT_NAME_ATTR_TYPE:
      if (pvTypePara != nullptr) {
        ASN1_OBJECT* obj = OBJ_txt2obj(static_cast<const char*>(pvTypePara), 1);
        if (obj != nullptr) {
          int i = X509_NAME_get_index_by_OBJ(name, obj, -1);
          if (i >= 0) text = EntryValue(X509_NAME_get_entry(name, i));
          ASN1_OBJECT_free(obj);
        }
      }
      break;
    case CERT_NAME_RDN_TYPE:
      // `pvTypePara` points to a DWORD with format and flags as NameToString takes them; null
      // selects the X.500 format.
      text = NameToString(name, pvTypePara ? *static_cast<DWORD*>(pvTypePara) : CERT_X500_NAME_STR);
      break;
    default:
      break;
  }
  return PutWide(text, pszNameString, cchNameString);
}

DWORD CertNameToStrW(DWORD /*dwCertEncodingType*/, PCERT_NAME_BLOB pName, DWORD dwStrType,
                     LPWSTR psz, DWORD csz) {
  X509_NAME* name = DecodeName(pName);
  // An empty or undecodable name sets the last error but still writes an empty string and returns
  // 1.
  if (name == nullptr) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return PutWide(std::string(), psz, csz);
  }
  std::string text = NameToString(name, dwStrType);
  X509_NAME_free(name);
  return PutWide(text, psz, csz);
}
