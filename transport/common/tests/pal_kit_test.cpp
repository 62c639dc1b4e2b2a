// The provider kit's rules on their own: who releases a buffer and when,
// what an information answer leaves in the caller's VARIANT, and the
// name-buffer rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/common/pal_kit.h"

namespace {

using zyl::pal::AnswerInformation;
using zyl::pal::CopyNormalizedName;
using zyl::pal::PalInfoRefusal;
using zyl::pal::PalSendBuffer;
using zyl::pal::ReleaseSendBuffer;

std::vector<void*> g_released;
void RecordingFree(void* buffer) { g_released.push_back(buffer); }
void ThrowingFree(void*) { throw 1; }

TEST(PalKit, AnAcceptedBufferIsReleasedOnceThroughItsFreeFunction) {
  g_released.clear();
  char block[4];
  {
    PalSendBuffer buffer(block, &RecordingFree);
    buffer.Release();
    buffer.Release();
  }
  {
    PalSendBuffer buffer(block + 1, &RecordingFree);
  }
  EXPECT_EQ(g_released, (std::vector<void*>{block, block + 1}));
}

TEST(PalKit, WithoutAFreeFunctionTheBufferStaysUntouched) {
  // Memory the provider cannot know the origin of (here the stack) is never
  // released by a guess.
  char block[4] = {1, 2, 3, 4};
  ReleaseSendBuffer(block, nullptr);
  { PalSendBuffer buffer(block, nullptr); }
  EXPECT_EQ(block[3], 4);
}

TEST(PalKit, AThrowingFreeFunctionDoesNotReachTheCaller) {
  char block[4];
  bool released = true;
  EXPECT_NO_THROW(released = ReleaseSendBuffer(block, &ThrowingFree));
  EXPECT_FALSE(released);
  EXPECT_TRUE(ReleaseSendBuffer(block, &RecordingFree));
}

TEST(PalKit, InformationAnswers) {
  struct Case {
    const char* name;
    DWORD code;
    PalInfoRefusal refusal;
    HRESULT result;
    VARTYPE type;
    const char16_t* text;  // the BSTR, or null for a null BSTR
  };
  const Case cases[] = {
      {"reserved 4", PAL_INFO_RESERVED4, {}, S_OK, VT_I4, nullptr},
      {"reserved 5", PAL_INFO_RESERVED5, {}, S_OK, VT_I4, nullptr},
      {"served text", PAL_INFO_SERVER_NAME, {}, S_OK, VT_BSTR, u"alpha"},
      {"served empty text", PAL_INFO_PORT, {}, S_OK, VT_BSTR, u""},
      {"served null text", PAL_INFO_COMPUTER_NAME, {}, S_OK, VT_BSTR, nullptr},
      {"refused, VARIANT kept", 7, {}, PAL_E_INVALID_ARG, VT_BSTR, u"before"},
      {"refused, VARIANT emptied", 0, {E_INVALIDARG, true}, E_INVALIDARG, VT_EMPTY, nullptr},
  };
  for (const Case& c : cases) {
    // The caller's VARIANT holds an earlier answer: an answer replaces it
    // (VariantClear releases the old string; the sanitizer sees any leak).
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(u"before");
    const HRESULT hr = AnswerInformation(
        c.code,
        {{PAL_INFO_SERVER_NAME, u"alpha"}, {PAL_INFO_PORT, u""}, {PAL_INFO_COMPUTER_NAME, {}}},
        &value, c.refusal);
    EXPECT_EQ(hr, c.result) << c.name;
    EXPECT_EQ(value.vt, c.type) << c.name;
    if (c.type == VT_I4) {
      EXPECT_EQ(value.lVal, 0) << c.name;
    }
    if (c.type == VT_BSTR) {
      if (c.text == nullptr) {
        EXPECT_EQ(value.bstrVal, nullptr) << c.name;
      } else {
        ASSERT_NE(value.bstrVal, nullptr) << c.name;
        EXPECT_EQ(std::u16string(value.bstrVal), std::u16string(c.text)) << c.name;
      }
    }
    VariantClear(&value);
  }
}

TEST(PalKit, PeerAddressText) {
  EXPECT_EQ(zyl::pal::PeerAddressText(0), u"");
  EXPECT_EQ(zyl::pal::PeerAddressText(0x0100007Fu), u"IP=127.000.000.001");
}

TEST(PalKit, NormalizedNameBufferRule) {
  const HRESULT overflow = HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW);
  char16_t buffer[8];
  DWORD length = 0;
  EXPECT_EQ(CopyNormalizedName(u"ABC", nullptr, &length), overflow);
  EXPECT_EQ(length, 4u);
  length = 3;
  EXPECT_EQ(CopyNormalizedName(u"ABC", buffer, &length), overflow);
  EXPECT_EQ(length, 4u);
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(CopyNormalizedName(u"ABC", buffer, &length), S_OK);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::u16string(buffer), u"ABC");
}

}  // namespace
