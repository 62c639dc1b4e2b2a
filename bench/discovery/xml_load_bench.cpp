// Loading a typical 2 KB object record with the discovery XML layer and
// reading five paths of it, next to libxml2 parsing the same bytes as UTF-8
// and reading the same five elements by walking its tree. The layer's side
// starts from the UTF-16 text it is handed (conversion, ampersand repair
// scan, parsing, blank-node removal, handles, BSTR results); the libxml2 side
// from UTF-8 bytes. Both check the values they read after the loop. Run with
// --benchmark_repetitions=21 --benchmark_enable_random_interleaving=true and
// compare the medians of real time.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"

namespace {

namespace dom = zyl::xml;

// An object record as the agent hands it to subscribers: header, identity,
// data and a list of properties, about 2 KB.
std::string Record() {
  std::string xml =
      "<Object>\n"
      "  <Header><hresult>0x00000000</hresult><Event>2</Event><Sequence>18342</Sequence>"
      "<Origin>PLANTSRV01</Origin></Header>\n"
      "  <FQName>PLANTSRV01:TYPE_PROJECT:Boiler House North:0</FQName>\n"
      "  <Computer><Name>PLANTSRV01</Name><Domain>PLANT</Domain><IP>10.40.1.21</IP>"
      "<Mask>255.255.255.0</Mask><MAC>00:1B:21:0A:0B:0C</MAC></Computer>\n"
      "  <Data>\n    <State>3</State>\n    <Version>7.4.1.2051</Version>\n"
      "    <Path>D:\\Projects\\Boiler House North\\project.mcp</Path>\n"
      "    <Description>Boilers 1 to 4, feed water &amp; condensate</Description>\n"
      "    <Properties>\n";
  for (int k = 0; k < 14; ++k)
    xml += "      <Property Name=\"Item" + std::to_string(k) + "\" Type=\"3\">Value of property number " +
           std::to_string(k) + "</Property>\n";
  xml += "    </Properties>\n  </Data>\n</Object>\n";
  return xml;
}

const char16_t* const kPaths[] = {u"Header/hresult", u"FQName", u"Computer/IP", u"Data/State",
                                  u"Data/Description"};
const char* const kSteps[][2] = {{"Header", "hresult"}, {"FQName", nullptr}, {"Computer", "IP"},
                                 {"Data", "State"}, {"Data", "Description"}};
const char* const kExpected[] = {"0x00000000", "PLANTSRV01:TYPE_PROJECT:Boiler House North:0", "10.40.1.21", "3",
                                 "Boilers 1 to 4, feed water & condensate"};

void Check(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError("a value read differs from the record");
}

void BM_DiscoveryXmlLoadAndRead(benchmark::State& state) {
  const std::u16string text = zyl::platform::Utf8ToUtf16Lossy(Record());
  std::string last[5];
  for (auto _ : state) {
    dom::xmlNode root;
    if (dom::xmlLoad(text.c_str(), &root) != S_OK) {
      state.SkipWithError("load failed");
      break;
    }
    for (int k = 0; k < 5; ++k) {
      BSTR value = nullptr;
      dom::xmlGetChildText(root, kPaths[k], &value);
      benchmark::DoNotOptimize(value);
      if (state.iterations() == 0) last[k] = zyl::platform::Utf16ToUtf8Lossy(value ? value : u"");
      SysFreeString(value);
    }
  }
  for (int k = 0; k < 5; ++k) Check(last[k] == kExpected[k], state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}

::xmlNode* Child(::xmlNode* parent, const char* name) {
  for (::xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), name) == 0) return c;
  return nullptr;
}

void BM_Libxml2ParseAndRead(benchmark::State& state) {
  const std::string bytes = Record();
  std::string last[5];
  xmlInitParser();
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    if (!doc) {
      state.SkipWithError("parse failed");
      break;
    }
    ::xmlNode* root = xmlDocGetRootElement(doc);
    for (int k = 0; k < 5; ++k) {
      ::xmlNode* node = Child(root, kSteps[k][0]);
      if (kSteps[k][1]) node = Child(node, kSteps[k][1]);
      xmlChar* value = node ? xmlNodeGetContent(node) : nullptr;
      benchmark::DoNotOptimize(value);
      if (state.iterations() == 0 && value) last[k] = reinterpret_cast<const char*>(value);
      xmlFree(value);
    }
    xmlFreeDoc(doc);
  }
  for (int k = 0; k < 5; ++k) Check(last[k] == kExpected[k], state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_DiscoveryXmlLoadAndRead)->UseRealTime();
BENCHMARK(BM_Libxml2ParseAndRead)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
