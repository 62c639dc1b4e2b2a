// The prefix lookup of the distribution data (IZylDistData::LookupPrefix,
// in process), exact and by leading part, at 10, 1,000 and 10,000 prefixes,
// next to a plain std::unordered_map lookup doing the same work: the name
// brought into normal form, the entry found, server and hosts handed out as
// BSTRs. Also LookupPrefixMulti of 1,000 prefixes next to 1,000 single
// calls, and reading a 10,000-prefix project next to reading its bytes.
//
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving
// and compare the medians of each pair.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "distribution/service/ini_helper.h"
#include "distribution/service/zyl_dist_data.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "tests/support/instance_fixture.h"

namespace {

std::u16string Number(int64_t i) {
  std::string digits = std::to_string(100000 + i);
  return std::u16string(digits.begin(), digits.end());
}

std::u16string PrefixName(int64_t i) { return u"PFX" + Number(i) + u"::"; }

struct Project {
  std::unique_ptr<zyl::test::TempInstance> instance;
  std::string file;  // the main file
  std::u16string folder;
  CZylDistData* data = nullptr;
  struct Entry {
    std::u16string server, host1, host2;
  };
  std::unordered_map<std::u16string, Entry> map;
};

// A project folder: the main file with 100 servers on 50 redundant pairs,
// and `count` prefixes of one type.
Project& ProjectOf(int64_t count) {
  static std::map<int64_t, Project> projects;
  Project& p = projects[count];
  if (p.data != nullptr) return p;
  p.instance = std::make_unique<zyl::test::TempInstance>();
  std::string folder = p.instance->root() + "/PRJ";
  mkdir(folder.c_str(), 0755);
  p.folder = zyl::platform::Utf8ToUtf16Lossy(folder);
  p.file = folder + "/prj.dcf";
  // A section holds at most 32767 characters: the prefixes go into files
  // of 1,000 each, every file naming the type.
  std::ostringstream text;
  text << "[ServerHosts]\r\n";
  for (int s = 0; s < 100; ++s) text << "Server" << s + 1 << "=SRV" << s << " PC" << s / 2 << "A\r\n";
  text << "[RedundantHosts]\r\n";
  for (int h = 0; h < 50; ++h) text << "Host" << h + 1 << "=PC" << h << "A PC" << h << "B\r\n";
  std::ofstream(p.file, std::ios::binary) << text.str();
  for (int64_t first = 0; first < count; first += 1000) {
    std::ostringstream part;
    part << "[First-Level-Provider]\r\nT= \r\n[T-First]\r\nServer=SRV0\r\n[T-Prefix]\r\n";
    for (int64_t i = first; i < count && i < first + 1000; ++i) {
      std::string prefix = zyl::platform::Utf16ToUtf8Lossy(PrefixName(i));
      part << "Prefix" << i + 1 << "=" << prefix << " SRV" << i % 100 << "\r\n";
      std::string digits = std::to_string(i % 100);
      std::u16string server = u"SRV" + std::u16string(digits.begin(), digits.end());
      std::string pc = std::to_string(i % 100 / 2);
      std::u16string host = u"PC" + std::u16string(pc.begin(), pc.end());
      p.map[PrefixName(i)] = {server, host + u"A", host + u"B"};
    }
    std::ofstream(folder + "/p" + std::to_string(first) + ".dcf", std::ios::binary) << part.str();
  }
  HRESULT hr;
  p.data = zyl::com::Object<CZylDistData>::New(nullptr, &hr);
  if (FAILED(p.data->ReadFromDirectory(p.folder, u""))) std::abort();
  return p;
}

// The name looked up for entry i: the prefix itself, or a name that begins
// with it.
std::u16string Name(int64_t i, bool exact) { return exact ? PrefixName(i) : PrefixName(i) + u"TAG_1"; }

std::vector<BSTR> Names(int64_t count, bool exact) {
  std::vector<BSTR> names;
  for (int64_t i = 0; i < 1000; ++i) names.push_back(SysAllocString(Name((i * 7919) % count, exact).c_str()));
  return names;
}

void FreeAll(std::vector<BSTR>& names) {
  for (BSTR b : names) SysFreeString(b);
}

void LookupPrefixBench(benchmark::State& state, bool exact) {
  Project& p = ProjectOf(state.range(0));
  std::vector<BSTR> names = Names(state.range(0), exact);
  BSTR type = SysAllocString(u"T");
  size_t k = 0;
  for (auto _ : state) {
    BSTR server = nullptr, h1 = nullptr, h2 = nullptr;
    BSTR name = names[k++ % names.size()];
    if (p.data->LookupPrefix(name, type, &server, &h1, &h2) != S_OK || SysStringLen(h2) == 0)
      state.SkipWithError("lookup failed");
    SysFreeString(server);
    SysFreeString(h1);
    SysFreeString(h2);
  }
  SysFreeString(type);
  FreeAll(names);
}

// The same work on a plain map: the key's normal form (for a leading-part
// name, the prefix it begins with), one find, three BSTRs handed out.
void MapBench(benchmark::State& state, bool exact) {
  Project& p = ProjectOf(state.range(0));
  std::vector<BSTR> names = Names(state.range(0), exact);
  size_t k = 0;
  for (auto _ : state) {
    BSTR name = names[k++ % names.size()];
    std::u16string key = CIniHelper::NormalForm(std::u16string_view(name, SysStringLen(name)));
    if (!exact) key.resize(key.size() - 5);
    auto found = p.map.find(key);
    if (found == p.map.end()) {
      state.SkipWithError("lookup failed");
      break;
    }
    BSTR server = SysAllocString(found->second.server.c_str());
    BSTR h1 = SysAllocString(found->second.host1.c_str());
    BSTR h2 = SysAllocString(found->second.host2.c_str());
    benchmark::DoNotOptimize(h2);
    SysFreeString(server);
    SysFreeString(h1);
    SysFreeString(h2);
  }
  FreeAll(names);
}

void BM_LookupPrefixExact(benchmark::State& state) { LookupPrefixBench(state, true); }
void BM_MapExact(benchmark::State& state) { MapBench(state, true); }
void BM_LookupPrefixLeading(benchmark::State& state) { LookupPrefixBench(state, false); }
void BM_MapLeading(benchmark::State& state) { MapBench(state, false); }

BENCHMARK(BM_LookupPrefixExact)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_MapExact)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_LookupPrefixLeading)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_MapLeading)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime();

// 1,000 prefixes in one LookupPrefixMulti call, next to 1,000 LookupPrefix.
void BM_LookupPrefixMulti1000(benchmark::State& state) {
  Project& p = ProjectOf(10000);
  std::vector<BSTR> names = Names(10000, false);
  VARIANT input;
  VariantInit(&input);
  input.vt = VT_ARRAY | VT_BSTR;
  input.parray = SafeArrayCreateVector(VT_BSTR, 0, 1000);
  for (size_t i = 0; i < 1000; ++i) static_cast<BSTR*>(input.parray->pvData)[i] = SysAllocString(names[i]);
  BSTR type = SysAllocString(u"T");
  for (auto _ : state) {
    VARIANT servers, h1s, h2s, errors;
    if (p.data->LookupPrefixMulti(type, input, &servers, &h1s, &h2s, &errors) != S_OK)
      state.SkipWithError("lookup failed");
    for (VARIANT* v : {&servers, &h1s, &h2s, &errors}) VariantClear(v);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  SysFreeString(type);
  VariantClear(&input);
  FreeAll(names);
}

void BM_LookupPrefixSingle1000(benchmark::State& state) {
  Project& p = ProjectOf(10000);
  std::vector<BSTR> names = Names(10000, false);
  BSTR type = SysAllocString(u"T");
  for (auto _ : state) {
    for (BSTR name : names) {
      BSTR server = nullptr, h1 = nullptr, h2 = nullptr;
      if (p.data->LookupPrefix(name, type, &server, &h1, &h2) != S_OK) state.SkipWithError("lookup failed");
      SysFreeString(server);
      SysFreeString(h1);
      SysFreeString(h2);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  SysFreeString(type);
  FreeAll(names);
}

BENCHMARK(BM_LookupPrefixMulti1000)->UseRealTime();
BENCHMARK(BM_LookupPrefixSingle1000)->UseRealTime();

// Reading the 10,000-prefix project into a new data object, next to
// reading the bytes of its files.
void BM_LoadProject10000(benchmark::State& state) {
  Project& p = ProjectOf(10000);
  for (auto _ : state) {
    HRESULT hr;
    CZylDistData* data = zyl::com::Object<CZylDistData>::New(nullptr, &hr);
    if (data->ReadFromDirectory(p.folder, u"") != S_OK) state.SkipWithError("read failed");
    data->Release();
  }
}

void BM_ReadBytes10000(benchmark::State& state) {
  Project& p = ProjectOf(10000);
  std::vector<std::string> files = {p.file};
  for (int64_t first = 0; first < 10000; first += 1000)
    files.push_back(p.file.substr(0, p.file.rfind('/')) + "/p" + std::to_string(first) + ".dcf");
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      total += bytes.str().size();
    }
    if (total < 10000) state.SkipWithError("read failed");
  }
}

BENCHMARK(BM_LoadProject10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBytes10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
