// The cryptography wrapper: the sealed layout, round trips, refusals, the
// known answers of its hash, HMAC and PBKDF2, and the binder's statuses.
#include "common/security/bcrypt_api.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/security/cipher_header.h"
#include "common/security/sealed_record.h"
#include "tests/support/child_process.h"
#include "transport/tcp/security/heap_buffer.h"
#include "transport/tcp/security/tests/security_test_support.h"

namespace zyl::tcp {
namespace {

using test::Bytes;
using test::FromHex;
using test::Text;
using test::ToHex;
using test::TraceRecorder;

// Each byte equals its index, 0x00 to 0x1f, so a misplaced key byte changes the result.
const Bytes kKey32 = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// The bytes stay empty unless ok is set, so a refused seal cannot be taken for a package.
struct Sealed {
  bool ok = false;
  Bytes bytes;
};

// Copies the buffer that EncryptData hands out into a vector and releases it at once, so no test
// owns raw memory. FreeBuffer runs after a refusal too, which is why out starts as null.
Sealed Seal(CBCryptApi& api, const Bytes& data, const Bytes& key, ULONGLONG counter) {
  BYTE* out = nullptr;
  DWORD length = 0;
  Sealed s;
  s.ok = api.EncryptData(data.data(), static_cast<DWORD>(data.size()), key.data(),
                         static_cast<DWORD>(key.size()), &out, &length, counter);
  if (s.ok) s.bytes.assign(out, out + length);
  CBCryptApi::FreeBuffer(out);
  return s;
}

// Keeps what DecryptData left behind, also after a refusal: out_null tells whether the output
// pointer was still null then.
struct Opened {
  bool ok = false;
  Bytes data;
  ULONGLONG counter = 0;
  bool out_null = false;
};

// Counterpart of Seal for the same key bytes. The null check is taken before the release, and the
// data are copied only on success, when out and length describe a buffer.
Opened Open(CBCryptApi& api, const Bytes& sealed, const Bytes& key) {
  BYTE* out = nullptr;
  DWORD length = 0;
  Opened o;
  o.ok = api.DecryptData(sealed.data(), static_cast<DWORD>(sealed.size()), key.data(),
                         static_cast<DWORD>(key.size()), &out, &length, &o.counter);
  o.out_null = out == nullptr;
  if (o.ok) o.data.assign(out, out + length);
  CBCryptApi::FreeBuffer(out);
  return o;
}

// The 85 bytes are a 72-byte header, the 12-byte record prefix (8 of counter, 4 of checksum) and 1
// byte of data. The prefix is encrypted with the data, so the cipher length is 13.
TEST(CipherLayoutTest, OneByteSealsInto85BytesWithTheDocumentedHeader) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  ASSERT_TRUE(api.IsReady());
  // Eight different counter bytes make the stored byte order visible below.
  Sealed s = Seal(api, {0x5A}, kKey32, 0x1122334455667788ull);
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.bytes.size(), 85u);
  CipherHeader header;
  ASSERT_TRUE(CipherHeader::Read(s.bytes.data(), s.bytes.size(), &header));
  EXPECT_EQ(header.iv_length, 16u);
  EXPECT_EQ(header.cipher_length, 13u);
  EXPECT_EQ(LoadU32(s.bytes.data() + 32), 16u);
  EXPECT_EQ(LoadU32(s.bytes.data() + 68), 13u);
  // The IV field spans 32 bytes of which 16 are used, and the 12-byte nonce at 36 is followed by 4
  // unused bytes. Both remainders must be zero.
  for (size_t i = 16; i < 32; ++i) EXPECT_EQ(s.bytes[i], 0) << "IV area byte " << i;
  for (size_t i = 48; i < 52; ++i) EXPECT_EQ(s.bytes[i], 0) << "reserved byte " << i;

  // An independent AES-GCM over the same fields: nonce at 36, tag at 52,
  // ciphertext at 72, plaintext {u64 counter, u32 Adler-32, data}.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  BYTE plain[13];
  int n = 0, fin = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
  // The nonce length is set before the nonce itself, because the context reads that many bytes
  // when it takes the nonce on the next call.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr), 1);
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, nullptr, nullptr, kKey32.data(), s.bytes.data() + 36), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, plain, &n, s.bytes.data() + 72, 13), 1);
  // The tag has to be in place before the final call, which compares it. Until then the plaintext
  // that the update wrote is unverified.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, s.bytes.data() + 52), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain + n, &fin), 1);
  EVP_CIPHER_CTX_free(ctx);
  // The counter is stored with its lowest byte first: 0x88 leads and 0x11 ends.
  EXPECT_EQ(ToHex(plain, 8), "8877665544332211");
  EXPECT_EQ(LoadU32(plain + 8), SealedRecord::Adler32(Bytes{0x5A}.data(), 1));
  EXPECT_EQ(plain[12], 0x5A);

  Opened o = Open(api, s.bytes, kKey32);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.data, Bytes{0x5A});
  EXPECT_EQ(o.counter, 0x1122334455667788ull);
}

TEST(CipherLayoutTest, SealedRecordLayoutAndChecksum) {
  Bytes data = Text("Wikipedia");
  // Room for the 12-byte prefix and the 9 data bytes, 21 in all.
  Bytes record(12 + data.size());
  SealedRecord::Build(7, data.data(), data.size(), record.data());
  // Adler-32 of "Wikipedia" is 0x11E60398 (zlib, start value 1).
  EXPECT_EQ(ToHex(record.data(), 12),
            "0700000000000000"
            "9803e611");
  SealedRecord parsed;
  ASSERT_TRUE(SealedRecord::Parse(record.data(), record.size(), &parsed));
  EXPECT_EQ(parsed.counter, 7u);
  EXPECT_EQ(Bytes(parsed.data, parsed.data + parsed.length), data);
  // One flipped bit in the last data byte no longer matches the stored checksum. The call after it
  // passes 11 bytes, one short of the prefix alone.
  record.back() ^= 1;
  EXPECT_FALSE(SealedRecord::Parse(record.data(), record.size(), &parsed));
  EXPECT_FALSE(SealedRecord::Parse(record.data(), 11, &parsed));
}

TEST(CipherLayoutTest, HeaderReadRefusesInconsistentLengths) {
  // An 82-byte package of zeros with just the two length fields filled in. Read accepts it, so it
  // judges the lengths and leaves the nonce, tag and ciphertext to the decryption.
  Bytes sealed(72 + 10, 0);
  StoreU32(sealed.data() + 32, 16);
  StoreU32(sealed.data() + 68, 10);
  CipherHeader h;
  EXPECT_TRUE(CipherHeader::Read(sealed.data(), sealed.size(), &h));
  EXPECT_FALSE(
      CipherHeader::Read(sealed.data(), sealed.size() - 1, &h));  // cipher length != sealed - 72
  EXPECT_FALSE(CipherHeader::Read(sealed.data(), 71, &h));        // shorter than the header
  StoreU32(sealed.data() + 32, 33);
  EXPECT_FALSE(CipherHeader::Read(sealed.data(), sealed.size(), &h));  // IV length above 32
  StoreU32(sealed.data() + 32, 16);
  // The largest 32-bit length: adding the 72 header bytes in 32 bits would wrap to 71, so this
  // value also probes the arithmetic of the comparison.
  StoreU32(sealed.data() + 68, 0xFFFFFFFFu);
  EXPECT_FALSE(CipherHeader::Read(sealed.data(), sealed.size(), &h));
}

TEST(CBCryptApiTest, RoundTripsOfManySizesAndKeyLengths) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  // 16, 24 and 32 bytes are the AES key sizes; 128 bytes is longer than any of them and must work
  // as key material too.
  for (size_t key_length : {16u, 24u, 32u, 128u}) {
    Bytes key(key_length);
    for (size_t i = 0; i < key_length; ++i) key[i] = static_cast<BYTE>(i * 7 + 1);
    // 15, 16 and 17 lie around one AES block; the larger sizes run over many blocks.
    for (size_t size : {1u, 15u, 16u, 17u, 1000u, 31440u}) {
      SCOPED_TRACE(testing::Message() << "key " << key_length << " size " << size);
      Bytes data(size);
      // Mixing in the higher bits keeps the pattern from repeating every 256 bytes: byte 0 is 0
      // but byte 256 is 1, so a shifted block would show.
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<BYTE>(i ^ (i >> 8));
      Sealed s = Seal(api, data, key, size);
      ASSERT_TRUE(s.ok);
      // The overhead is fixed at 84 bytes, 72 of header and 12 of record prefix; GCM adds no
      // padding.
      EXPECT_EQ(s.bytes.size(), size + 84);
      Opened o = Open(api, s.bytes, key);
      ASSERT_TRUE(o.ok);
      EXPECT_EQ(o.data, data);
      EXPECT_EQ(o.counter, size);
    }
  }
}

TEST(CBCryptApiTest, TwoSealsOfTheSameInputDiffer) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  Sealed a = Seal(api, Text("same"), kKey32, 1);
  Sealed b = Seal(api, Text("same"), kKey32, 1);
  ASSERT_TRUE(a.ok && b.ok);
  // Unequal packages could differ in one field alone, so the IV (bytes 0 to 15) and the nonce
  // (bytes 36 to 47) are compared separately as well.
  EXPECT_NE(a.bytes, b.bytes);
  EXPECT_NE(Bytes(a.bytes.begin(), a.bytes.begin() + 16),
            Bytes(b.bytes.begin(), b.bytes.begin() + 16));
  EXPECT_NE(Bytes(a.bytes.begin() + 36, a.bytes.begin() + 48),
            Bytes(b.bytes.begin() + 36, b.bytes.begin() + 48));
}

// The raw sealing (Seal/Open, no record) of key bytes.
Bytes SealRaw(CBCryptApi& api, const Bytes& plain, const Bytes& key) {
  BYTE* out = nullptr;
  DWORD length = 0;
  Bytes sealed;
  if (api.Seal(plain.data(), static_cast<DWORD>(plain.size()), key.data(),
               static_cast<DWORD>(key.size()), &out, &length)) {
    sealed.assign(out, out + length);
  }
  CBCryptApi::FreeBuffer(out);
  return sealed;
}

// A refusal gives an empty vector. The callers compare with plaintext of at least one byte, so a
// failed open shows as a mismatch.
Bytes OpenRaw(CBCryptApi& api, const Bytes& sealed, const Bytes& key) {
  BYTE* out = nullptr;
  DWORD length = 0;
  Bytes plain;
  if (api.Open(sealed.data(), static_cast<DWORD>(sealed.size()), key.data(),
               static_cast<DWORD>(key.size()), &out, &length)) {
    plain.assign(out, out + length);
  }
  CBCryptApi::FreeBuffer(out, length);
  return plain;
}

// A kept key seals in place and apart into the same wire form that the
// per-call key bytes open, and opens what they sealed; for both modes.
TEST(CBCryptApiTest, KeptKeySealsTheSameWireFormInPlace) {
  Bytes key(128);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<BYTE>(i * 13 + 7);
  for (DWORD mode : {CBCryptApi::kModeGcm, CBCryptApi::kModeCbcPadding}) {
    CBCryptApi api(mode);
    std::unique_ptr<CBCryptApi::KeptKey> kept = api.MakeKey(key.data(), 128);
    ASSERT_TRUE(kept);
    for (DWORD size : {1u, 16u, 200u, 30000u}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " size " << size);
      Bytes plain(size);
      for (DWORD i = 0; i < size; ++i) plain[i] = static_cast<BYTE>(i * 31 + size);
      // Room for the header, the data and the largest CBC padding, a whole block of 16. At size 16
      // the CBC form fills all 104 bytes.
      Bytes region(size + 72 + 16);
      // The plaintext goes where the ciphertext will stand, right after the header, so sealing
      // overwrites it in place.
      std::copy(plain.begin(), plain.end(), region.begin() + 72);
      DWORD sealed_length = 0;
      ASSERT_TRUE(api.SealWith(*kept, region.data() + 72, size, region.data(),
                               static_cast<DWORD>(region.size()), &sealed_length));
      // GCM keeps the length, while the padding rounds up to the next block and adds a full one
      // when the size already fits. For 200 bytes that is 272 against (12 + 1) * 16 + 72 = 280. No
      // record prefix is counted, as the raw sealing has none.
      const DWORD expected = mode == CBCryptApi::kModeGcm ? size + 72 : (size / 16 + 1) * 16 + 72;
      ASSERT_EQ(sealed_length, expected);
      // Drops the spare room, since a package's length must match the cipher length in its header.
      region.resize(sealed_length);
      EXPECT_EQ(OpenRaw(api, region, key), plain);

      Bytes other = SealRaw(api, plain, key);
      ASSERT_EQ(other.size(), expected);
      // The first 48 bytes cover the IV and the nonce. In CBC the nonce field is zero, so there
      // the IV alone makes the difference.
      EXPECT_NE(Bytes(other.begin(), other.begin() + 48), Bytes(region.begin(), region.begin() + 48));
      DWORD opened = 0;
      // Input and output are the same buffer, and the data land at its start, 72 bytes before the
      // ciphertext they come from.
      ASSERT_TRUE(api.OpenWith(*kept, other.data(), static_cast<DWORD>(other.size()), other.data(),
                               static_cast<DWORD>(other.size()), &opened));
      EXPECT_EQ(Bytes(other.begin(), other.begin() + opened), plain);

      // Output of exactly the sealed length is enough, also with padding; the sealing may not ask
      // for spare room.
      Bytes apart(expected);
      ASSERT_TRUE(api.SealWith(*kept, plain.data(), size, apart.data(), expected, &sealed_length));
      EXPECT_EQ(OpenRaw(api, apart, key), plain);
    }
  }
}

TEST(CBCryptApiTest, KeptKeyRefusals) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  TraceRecorder trace;
  // A refused key gives an empty pointer, and the reason is read from the object's last status.
  EXPECT_FALSE(api.MakeKey(nullptr, 32));
  EXPECT_EQ(api.GetLastStatus(), 0xC000000Du);
  std::unique_ptr<CBCryptApi::KeptKey> kept = api.MakeKey(kKey32.data(), 32);
  ASSERT_TRUE(kept);
  Bytes region(200 + 72);
  DWORD length = 0;
  // One byte short of the header and the ciphertext.
  EXPECT_FALSE(api.SealWith(*kept, region.data() + 72, 200, region.data(), 271, &length));
  // 200 bytes need 272 with the header, and 271 were offered. The same status comes back below
  // when the room for opened data is too small.
  EXPECT_EQ(api.GetLastStatus(), 0xC0000023u);
  // Plaintext inside the header it would be read after.
  EXPECT_FALSE(api.SealWith(*kept, region.data() + 8, 100, region.data(), 272, &length));
  // The plaintext would run from byte 8 to 107, across both the header and the start of the
  // ciphertext. Sealing in place needs it at byte 72 exactly.
  EXPECT_EQ(api.GetLastStatus(), 0xC000000Du);
  ASSERT_TRUE(api.SealWith(*kept, region.data() + 72, 200, region.data(), 272, &length));
  // A changed byte: the tag text, and the sealed bytes stay as they were.
  region[100] ^= 1;
  // Taken after the flip, so the comparison below shows what the refused opening did to the
  // buffer, not what the test did.
  const Bytes before = region;
  // Forgets the messages of the refusals above, so that the text found below must come from this
  // opening.
  trace.Clear();
  EXPECT_FALSE(api.OpenWith(*kept, region.data(), length, region.data(), length, &length));
  EXPECT_EQ(api.GetLastStatus(), 0xC000A002u);
  // Input and output share this buffer, so equality also shows that no unverified plaintext was
  // left in it.
  EXPECT_EQ(region, before);
  EXPECT_TRUE(trace.Has("CBCryptApi::DecryptData -BCryptDecrypt: The computed authentication tag "
                        "did not match the value.",
                        kTraceError))
      << trace.All();
  // Too little room for the data.
  region[100] ^= 1;
  // The flip is undone above, so the package is valid again and the refusal can only come from the
  // room: 199 bytes for 200 of data.
  Bytes small(199);
  EXPECT_FALSE(api.OpenWith(*kept, region.data(), 272, small.data(), 199, &length));
  EXPECT_EQ(api.GetLastStatus(), 0xC0000023u);
}

// Seals draw their IV and nonce from a pool per thread; a forked child
// must not seal with the bytes its parent will use next.
TEST(CBCryptApiTest, AForkedChildSealsWithOtherNonces) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  std::unique_ptr<CBCryptApi::KeptKey> kept = api.MakeKey(kKey32.data(), 32);
  ASSERT_TRUE(kept);
  const BYTE plain[4] = {1, 2, 3, 4};
  // 72 bytes of header and 4 of ciphertext.
  BYTE sealed[76];
  DWORD length = 0;
  ASSERT_TRUE(api.SealWith(*kept, plain, 4, sealed, sizeof sealed, &length));  // pool filled
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The fork copies the parent's memory, including random bytes already drawn but not yet used.
  // Without a guard both processes would take the same ones next.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BYTE mine[76];
    DWORD n = 0;
    const bool ok = api.SealWith(*kept, plain, 4, mine, sizeof mine, &n);
    // The first 48 bytes hold the IV and the nonce, which is all the parent compares. Nothing is
    // written when the seal fails, so the parent then reads fewer than 48 bytes.
    const ssize_t written = ok ? write(fds[1], mine, 48) : 0;
    // Leaves without running exit handlers or flushing stdio buffers copied from the parent, and
    // keeps the child from going on with the remaining tests.
    _exit(written == 48 ? 0 : 1);
  }
  // The parent must close its own write end first; otherwise the read below would never see the
  // end of the pipe if the child died without writing.
  close(fds[1]);
  BYTE child_header[48] = {};
  ssize_t got = 0;
  // A read may return less than asked, so it repeats until 48 bytes are there, the pipe ends or an
  // error occurs.
  for (ssize_t r; got < 48 && (r = read(fds[0], child_header + got, 48 - got)) > 0;) got += r;
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 48);
  // The parent's next seal after the fork, which draws from the pool state that the child
  // inherited.
  ASSERT_TRUE(api.SealWith(*kept, plain, 4, sealed, sizeof sealed, &length));
  EXPECT_NE(Bytes(child_header, child_header + 16), Bytes(sealed, sealed + 16));  // IV
  EXPECT_NE(Bytes(child_header + 36, child_header + 48), Bytes(sealed + 36, sealed + 48));  // nonce
}

// Four threads seal and open through one kept key at once.
TEST(CBCryptApiTest, KeptKeySharedByThreads) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  std::unique_ptr<CBCryptApi::KeptKey> kept = api.MakeKey(kKey32.data(), 32);
  ASSERT_TRUE(kept);
  // The threads only count their failures; the check is made once, after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Sizes run from 1 to 900 and differ between threads at the same step: for i = 17, thread
        // 3 gets 1 + 904 % 900 = 5. Buffers are local to each step, so the threads share just the
        // object, the kept key and the failure count.
        const DWORD size = 1 + static_cast<DWORD>((i * 53 + t) % 900);
        Bytes plain(size, static_cast<BYTE>(t * 64 + i)), region(size + 72);
        std::copy(plain.begin(), plain.end(), region.begin() + 72);
        DWORD length = 0, opened = 0;
        // The order matters: && opens only what was sealed, and compares only what was opened, so
        // a failing step is counted once.
        const bool ok =
            api.SealWith(*kept, region.data() + 72, size, region.data(), size + 72, &length) &&
            api.OpenWith(*kept, region.data(), length, region.data(), length, &opened) &&
            Bytes(region.begin(), region.begin() + opened) == plain;
        if (!ok) ++failures;
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before it returns and
  // before the count is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(CBCryptApiTest, AnyChangedByteOrWrongKeyFailsWithTheTagText) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  Sealed s = Seal(api, Text("a package of the central communication"), kKey32, 3);
  ASSERT_TRUE(s.ok);
  // The offsets are the edges of the authenticated parts: nonce 36 to 47, tag 52 to 67, ciphertext
  // from 72 to the end. A check that skipped the last byte of a field would be caught.
  struct Case {
    const char* name;
    size_t offset;
  } cases[] = {{"ciphertext first byte", 72},
               {"ciphertext last byte", s.bytes.size() - 1},
               {"nonce", 36},
               {"nonce last byte", 47},
               {"tag", 52},
               {"tag last byte", 67}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, so the message of an earlier case cannot satisfy this one.
    TraceRecorder trace;
    Bytes changed = s.bytes;
    changed[c.offset] ^= 0x01;
    Opened o = Open(api, changed, kKey32);
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.out_null);
    EXPECT_EQ(api.GetLastStatus(), 0xC000A002u);
    EXPECT_TRUE(
        trace.Has("CBCryptApi::DecryptData -BCryptDecrypt: The computed authentication tag did not "
                  "match the value.",
                  kTraceError))
        << trace.All();
  }
  // Changes one bit of the last key byte, which shows that the key counts over its full length.
  Bytes other_key = kKey32;
  other_key[31] ^= 0x80;
  EXPECT_FALSE(Open(api, s.bytes, other_key).ok);
  EXPECT_EQ(api.GetLastStatus(), 0xC000A002u);
}

TEST(CBCryptApiTest, RefusedArgumentsAndLengths) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  TraceRecorder trace;
  BYTE* out = nullptr;
  DWORD length = 99;
  const BYTE data[1] = {1};
  // Each call has one bad argument: no data, a null key, then a key length of zero. The output
  // pointer must come through all three still null.
  EXPECT_FALSE(api.EncryptData(data, 0, kKey32.data(), 32, &out, &length, 1));
  EXPECT_FALSE(api.EncryptData(data, 1, nullptr, 32, &out, &length, 1));
  EXPECT_FALSE(api.EncryptData(data, 1, kKey32.data(), 0, &out, &length, 1));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(api.GetLastStatus(), 0xC000000Du);
  EXPECT_TRUE(trace.Has("CBCryptApi::EncryptData: One or more parameters are not valid."))
      << trace.All();

  Sealed s = Seal(api, Text("abc"), kKey32, 1);
  ASSERT_TRUE(s.ok);
  trace.Clear();
  // The package has 72 + 12 + 3 = 87 bytes and names a cipher length of 15. The cuts leave 86
  // bytes, the bare header, one byte less than the header, and a single byte; none agrees with
  // that 15.
  for (size_t length : {s.bytes.size() - 1, size_t{72}, size_t{71}, size_t{1}}) {
    EXPECT_FALSE(
        Open(api, Bytes(s.bytes.begin(), s.bytes.begin() + static_cast<long>(length)), kKey32).ok)
        << length;
  }
  // An appended byte is refused as well: 72 + 15 is 87, not 88, so trailing bytes are not ignored.
  Bytes longer = s.bytes;
  longer.push_back(0);
  EXPECT_FALSE(Open(api, longer, kKey32).ok);
  EXPECT_EQ(api.GetLastStatus(), 0xC000000Du);
  EXPECT_TRUE(trace.Has("CBCryptApi::DecryptData: One or more parameters are not valid."))
      << trace.All();
  EXPECT_FALSE(trace.Has("BCryptDecrypt"));  // refused before any decryption
}

TEST(CBCryptApiTest, CbcModesRoundTripWithPaddingRules) {
  CBCryptApi padded(CBCryptApi::kModeCbcPadding);
  Sealed s =
      Seal(padded, Bytes(20, 0x11), kKey32, 9);  // record 32 bytes -> 48 with a whole padding block
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.bytes.size(), 72u + 48u);
  EXPECT_EQ(Bytes(s.bytes.begin() + 36, s.bytes.begin() + 68),
            Bytes(32, 0));  // no nonce, no tag in CBC
  Opened o = Open(padded, s.bytes, kKey32);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.data, Bytes(20, 0x11));
  EXPECT_EQ(o.counter, 9u);

  // Mode 0 is CBC without padding, so the data plus the 12-byte prefix must fill whole blocks: 20
  // bytes do, 21 do not.
  CBCryptApi unpadded(0);
  EXPECT_TRUE(Seal(unpadded, Bytes(20, 1), kKey32, 1).ok);   // 32-byte record: whole blocks
  EXPECT_FALSE(Seal(unpadded, Bytes(21, 1), kKey32, 1).ok);  // 33 bytes: not a block multiple
  EXPECT_EQ(unpadded.GetLastStatus(), 0xC0000206u);
}

TEST(CBCryptApiTest, KnownAnswersOfHashHmacAndPbkdf2) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  BYTE* digest = nullptr;
  DWORD digest_length = 0;
  // The digest is allocated by the call and released here with FreeBuffer, unlike the HMAC and
  // PBKDF2 below, which write into the caller's buffers.
  ASSERT_TRUE(api.CreateHash(reinterpret_cast<const BYTE*>("abc"), 3, &digest, &digest_length));
  EXPECT_EQ(ToHex(digest, digest_length),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  CBCryptApi::FreeBuffer(digest);

  // RFC 4231, test case 2.
  BYTE mac[32];
  Bytes key = Text("Jefe"), data = Text("what do ya want for nothing?");
  ASSERT_TRUE(api.HmacSha256(key.data(), 4, data.data(), static_cast<DWORD>(data.size()), mac));
  EXPECT_EQ(ToHex(mac, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  // RFC 7914, section 11: PBKDF2-HMAC-SHA256("passwd", "salt", 1, 64). The
  // blocks are independent of the length asked for, so 40 bytes are two
  // blocks cut to 8 bytes of the second, and 32 bytes exactly one.
  const std::string expected =
      "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
      "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783";
  Bytes password = Text("passwd"), salt = Text("salt");
  for (DWORD length : {64u, 40u, 32u, 1u}) {
    // Four guard bytes behind the key show whether the last, cut block is written in full instead
    // of only as far as asked.
    Bytes out(length + 4, 0xEE);
    ASSERT_TRUE(api.PBKDF2(password.data(), 6, salt.data(), 4, 1, out.data(), length));
    // Two hex digits stand for one byte, so 40 bytes are compared with the first 80 digits.
    EXPECT_EQ(ToHex(out.data(), length), expected.substr(0, 2 * length)) << length;
    EXPECT_EQ(ToHex(out.data() + length, 4), "eeeeeeee") << "nothing written past the key";
  }
  // Iterations chain: RFC 6070-style vector for SHA-256, c = 2.
  Bytes out(32);
  Bytes pw = Text("password");
  ASSERT_TRUE(api.PBKDF2(pw.data(), 8, salt.data(), 4, 2, out.data(), 32));
  EXPECT_EQ(ToHex(out), "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");

  TraceRecorder trace;
  EXPECT_FALSE(api.PBKDF2(pw.data(), 8, salt.data(), 4, 1, nullptr, 32));
  EXPECT_FALSE(api.PBKDF2(nullptr, 8, salt.data(), 4, 1, out.data(), 32));
  EXPECT_TRUE(
      trace.Has("CBCryptApi::PBKDF2 - Invalid Arguments: One or more parameters are not valid."));
}

// Nothing is sealed before the threads start, so their first calls meet on an object that has not
// been used yet.
TEST(CBCryptApiTest, ConcurrentFirstUseOpensEachHandleOnce) {
  CBCryptApi api(CBCryptApi::kModeGcm);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Bytes data(100 + t, static_cast<BYTE>(i));
        Sealed s = Seal(api, data, kKey32, static_cast<ULONGLONG>(i));
        Opened o = Open(api, s.bytes, kKey32);
        // A failed seal leaves empty bytes that the opening then gets, yet the step still adds one
        // failure at most.
        if (!s.ok || !o.ok || o.data != data) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// The binder: children whose library directory holds no cryptography
// library, or a library without all entry points.
std::string FakeLibraryDir(bool with_fake) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/zyl-fakelib-XXXXXX";
  std::string dir = ::mkdtemp(pattern);
  if (with_fake) {
    std::filesystem::copy_file(ZYL_FAKE_BCRYPT_LIBRARY, dir + "/libbcrypt.so");
  }
  return dir;
}

// The library directory is fixed at its first use; the child names its own.
void UseLibraryDirectory(const std::vector<std::string>& args) {
  // Must run before the process first uses the library, which is why these tests work in child
  // processes. The last argument replaces a value inherited from the parent.
  if (!args.empty()) setenv("ZYL_LIB_DIR", args[0].c_str(), 1);
}

// Runs each operation against a binder that could not bind and reports the outcome as one line of
// five fields, which the parent compares as a whole.
ZYL_CHILD(binder_status) {
  UseLibraryDirectory(args);
  TraceRecorder trace;
  CBCryptApi api(CBCryptApi::kModeGcm);
  // Read before any operation: constructing the object has already tried to bind the library.
  const DWORD status = api.GetLastStatus();
  // A marker that is only compared, never dereferenced. Null would not do, since a call that reset
  // the pointer would look the same as one that left it alone.
  BYTE* out = reinterpret_cast<BYTE*>(0x1);  // untouched when the binder is not ready
  DWORD length = 0;
  const BYTE data[4] = {1, 2, 3, 4};
  bool any = api.EncryptData(data, 4, data, 4, &out, &length, 1);
  ULONGLONG counter = 0;
  // The |= form does not short-circuit, so each call runs, and leaves its trace, whatever the
  // earlier ones returned.
  any |= api.DecryptData(data, 4, data, 4, &out, &length, &counter);
  BYTE* digest = nullptr;
  DWORD digest_length = 0;
  any |= api.CreateHash(data, 4, &digest, &digest_length);
  BYTE key[8];
  any |= api.PBKDF2(data, 4, data, 4, 1, key, 8);
  any |= api.GenRandonNumber(key, 8);
  // The trace text depends on the status: 1114 goes with a library that did not load, and the
  // other case expected here, 127, with one that lacks entry points.
  const std::string text = status == 1114
                               ? ": Failed to load BCrypt.dll"
                               : ": Failed to initialize BCrypt.dll - missing entry points.";
  bool traced = true;
  for (const char* label :
       {"EncryptData", "DecryptData", "CreateHash", "PBKDF2", "GenRandonNumber"}) {
    traced &= trace.Has(std::string("CBCryptApi::") + label + text, kTraceError);
  }
  // The status is read a second time at the end, to show that the refused calls did not replace
  // the binder's error.
  zyl::test::ChildSay(std::to_string(status) + " " + (any ? "some-succeeded" : "all-failed") + " " +
                      (out == reinterpret_cast<BYTE*>(0x1) ? "untouched" : "touched") + " " +
                      (traced ? "traced" : "not-traced") + " " +
                      std::to_string(api.GetLastStatus()));
  return 0;
}

TEST(CBCRyptDLLTest, MissingLibraryGives1114AndMissingEntryPointGives127) {
  struct Case {
    const char* name;
    bool with_fake;
    const char* expected;
  } cases[] = {{"no library", false, "1114 all-failed untouched traced 1114"},
               {"entry points missing", true, "127 all-failed untouched traced 127"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = FakeLibraryDir(c.with_fake);
    // Each case needs a process of its own, because the directory cannot change once it has been
    // used.
    auto child = zyl::test::ChildProcess::Start("binder_status", {dir});
    // The time limit turns a hanging child into a failed test.
    auto line = child.ReadLine(std::chrono::seconds(20));
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.expected);
    EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
    // Removed only after the child has ended, as it loads its library from this directory.
    std::filesystem::remove_all(dir);
  }
}

TEST(CBCRyptDLLTest, ALibraryWithAllEntryPointsIsReady) {
  CBCRyptDLL dll;
  // Construction alone binds nothing here; the status leaves this value when Initialize runs.
  EXPECT_EQ(dll.GetStatus(), CBCRyptDLL::kNotInitialized);
  dll.Initialize();
  EXPECT_EQ(dll.GetStatus(), 0u);
  EXPECT_TRUE(dll.IsReady());
  EXPECT_NE(dll.BCryptDecrypt, nullptr);
}

// Binds through CBCRyptDLL directly, without the wrapper object, so the status reported is the
// binder's own.
ZYL_CHILD(platform_binder) {
  UseLibraryDirectory(args);
  CBCRyptDLL dll;
  dll.Initialize();
  zyl::test::ChildSay(std::to_string(dll.GetStatus()));
  return 0;
}

// The platform's own library under "bcrypt.dll".
TEST(CBCRyptDLLTest, ThePlatformLibraryItselfBindsAllEntryPoints) {
  // The directory arrives as the child's first argument, and UseLibraryDirectory makes it the
  // library directory before the binder runs.
  auto child = zyl::test::ChildProcess::Start("platform_binder", {ZYL_BUILD_LIBRARY_DIR});
  auto line = child.ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(line.has_value());
  // Zero is the status of a complete binding, the same value the test in this process expects
  // after Initialize.
  EXPECT_EQ(*line, "0");
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace zyl::tcp
