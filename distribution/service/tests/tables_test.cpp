// The tables of the distribution data, one test per entity class: reading
// lines of one or several files, merging, refusals, writing and deleting
// keys in the files with their traces, next free keys, and the XML side
// read back by a fresh table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "distribution/service/area.h"
#include "distribution/service/dist_xml.h"
#include "distribution/service/fl_provider.h"
#include "distribution/service/preferred_server.h"
#include "distribution/service/redundant_host.h"
#include "distribution/service/server_host.h"
#include "distribution/service/tests/dcf_fixture.h"
#include "distribution/service/tests/variant_rows.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"

namespace {

using Texts = std::vector<std::u16string>;

// Exports a table, reads the text back into a fresh table of the same kind
// and answers the fresh table's export.
template <typename Table>
std::u16string XmlRoundTrip(const Table& table, Table* fresh) {
  // A table exports only its own element, so the text is wrapped in a root before it is parsed.
  // The fresh table must be empty, and must have its server type set where the table needs one, or
  // the two exports would differ. If parsing fails, it stays empty and the comparison reports that
  // too.
  std::u16string text = u"<DistData>\n";
  table.ToXML(&text);
  text += u"</DistData>\n";
  HRESULT hr;
  auto doc = DistXmlDocument::Parse(text, &hr);
  EXPECT_EQ(hr, S_OK);
  if (doc) fresh->FromXML(doc->Root());
  std::u16string again = u"<DistData>\n";
  fresh->ToXML(&again);
  again += u"</DistData>\n";
  EXPECT_EQ(again, text);
  return again;
}

using AreaTest = DcfTest;

// The order of reading matters: an entry keeps the key spelling of the file that named it first,
// here "north2" from a.dcf, and takes its value from b.dcf because the first one was empty.
TEST_F(AreaTest, LinesMergeAcrossFilesAndKeysAreWrittenAndDeletedPerFile) {
  Write("a.dcf", "[Area]\r\n  North = Hall 1  \r\nnorth2=\r\nX=1\r\n[Plant]\r\nName=P1\r\nX=P2\r\n");
  Write("b.dcf", "[Area]\r\nNORTH2=East\r\nx=2\r\ndefault=south\r\n");
  CAreas areas;
  ASSERT_TRUE(areas.ReadSection(File("a.dcf")));
  ASSERT_TRUE(areas.ReadSection(File("b.dcf")));
  auto north = areas.Find(u" north ");
  ASSERT_TRUE(north);
  EXPECT_EQ(north->Key(), u"North");
  EXPECT_EQ(north->Value(), u"Hall 1");
  // The first non-empty value wins; every file is recorded.
  EXPECT_EQ(areas.Find(u"north2")->Value(), u"East");
  EXPECT_EQ(areas.Find(u"north2")->SourceFiles().size(), 2u);
  EXPECT_EQ(areas.Find(u"X")->Value(), u"1");
  EXPECT_EQ(areas.GetDefault(), u"south");

  // Writing goes into the first file only, with the key as read there.
  areas.Find(u"north2")->SetValue(u"West");
  EXPECT_EQ(Read("a.dcf"), "[Area]\r\n  North = Hall 1  \r\nnorth2=West\r\nX=1\r\n[Plant]\r\nName=P1\r\nX=P2\r\n");
  // Removing deletes the key from both files, one trace line each.
  traces_->Clear();
  EXPECT_TRUE(areas.Remove(u"North2 "));
  EXPECT_EQ(traces_->Matching(u"CArea::Delete - Sec[Area], Key:").size(), 2u);
  // The line was spelled "NORTH2" here; keys are matched without case in the file as well.
  EXPECT_EQ(Read("b.dcf"), "[Area]\r\nx=2\r\ndefault=south\r\n");
  EXPECT_FALSE(areas.Remove(u"North2"));

  // The default area changes in the file it came from, under its own key.
  areas.SetDefault(u"NORTH", File("a.dcf"));
  EXPECT_EQ(Read("b.dcf"), "[Area]\r\nx=2\r\ndefault=NORTH\r\n");

  CPlants plants;
  plants.ReadSection(File("a.dcf"));
  Texts values;
  plants.GetValues(&values);
  EXPECT_EQ(values, (Texts{u"P1", u"P2"}));
  // The name is the value under the key "Name"; the other line of the section is just a further
  // value.
  EXPECT_EQ(plants.GetName(), u"P1");
}

TEST_F(AreaTest, SpecialEntryIsMadeInTheGivenFileAndOddLinesAreKept) {
  Write("m.dcf", "[Plant]\r\nbare line\r\n=lead\r\n");
  CPlants plants;
  plants.ReadSection(File("m.dcf"));
  // Lines without a key merge under the empty key.
  ASSERT_TRUE(plants.Find(u""));
  // The odd lines do not stand in for the missing "Name" entry.
  EXPECT_EQ(plants.GetName(), u"");
  // With no such entry yet, one is made and appended to the section; the lines already there are
  // left as they were.
  plants.SetName(u"PLANT A", File("m.dcf"));
  EXPECT_EQ(Read("m.dcf"), "[Plant]\r\nbare line\r\n=lead\r\nName=PLANT A\r\n");
  traces_->Clear();
  plants.SetName(u"PLANT A", File("m.dcf"));  // the same text writes nothing
  EXPECT_TRUE(traces_->Matching(u"CPlant::Write").empty());
  // Without a file the entry lives in memory only.
  CProjects projects;
  // The empty path means that no file is recorded, so nothing is written.
  projects.SetName(u"PRJ", u"");
  EXPECT_EQ(projects.GetName(), u"PRJ");
}

TEST_F(AreaTest, XmlEscapesAndReadsBackWithoutFiles) {
  // Covers the five characters that XML text in attributes has to escape.
  Write("a.dcf", "[Area]\r\nDefault=a<b & 'c'\r\nA2=\"q\"\r\n");
  CAreas areas;
  areas.ReadSection(File("a.dcf"));
  std::u16string text;
  areas.ToXML(&text);
  EXPECT_EQ(text,
            u"<Areas>\n<Area key=\"Default\" area=\"a&lt;b &amp; &apos;c&apos;\" />\n"
            u"<Area key=\"A2\" area=\"&quot;q&quot;\" />\n</Areas>\n");
  CAreas fresh;
  XmlRoundTrip(areas, &fresh);
  EXPECT_EQ(fresh.GetDefault(), u"a<b & 'c'");
  // An imported entry has no file: it neither writes nor deletes.
  traces_->Clear();
  // Writing needs a recorded source file, and the XML carries none. Both calls answer false and
  // leave no trace line.
  EXPECT_FALSE(fresh.Find(u"A2")->Write());
  EXPECT_FALSE(fresh.Find(u"A2")->Delete());
  EXPECT_TRUE(traces_->Lines().empty());
  CAreas empty;
  std::u16string none;
  empty.ToXML(&none);
  EXPECT_EQ(none, u"<Areas>\n</Areas>\n");
}

// Unlike keys, file paths that differ in case count as two files. Only the exact repeat is turned
// down.
TEST_F(AreaTest, SourceFilesAreComparedCharacterForCharacter) {
  auto area = CArea::ParseLine(u"k=v");
  EXPECT_TRUE(area->AddSourceFile(u"C:\\A.dcf"));
  EXPECT_TRUE(area->AddSourceFile(u"c:\\a.dcf"));
  EXPECT_FALSE(area->AddSourceFile(u"C:\\A.dcf"));
  EXPECT_EQ(area->SourceFiles().size(), 2u);
}

using ServerHostTest = DcfTest;

// The same assignment in two files is one entry with two sources: "ws1 pcA" under Server9 and "WS1
// PCA" under Server1. The line with a single token gives no entry but stays in its file.
TEST_F(ServerHostTest, AssignmentsMergeConflictAndDeleteEachFilesKey) {
  Write("a.dcf", "[ServerHosts]\r\nServer9=ws1 pcA\r\nServer2=<SRV 2> localhost\r\nServer3=bad\r\n");
  Write("b.dcf", "[ServerHosts]\r\nServer1=WS1 PCA\r\nServer4=srv3 PCB\r\n");
  Write("c.dcf", "[ServerHosts]\r\nServer1=WS1 PCX\r\nServer2=late PCC\r\n");
  CServerHosts hosts;
  ASSERT_TRUE(hosts.ReadSection(File("a.dcf")));
  ASSERT_TRUE(hosts.ReadSection(File("b.dcf")));
  // Another host for WS1 is refused and ends the section.
  EXPECT_FALSE(hosts.ReadSection(File("c.dcf")));
  EXPECT_FALSE(hosts.Lookup(u"late"));
  auto ws1 = hosts.Lookup(u" Ws1 ");
  ASSERT_TRUE(ws1);
  EXPECT_EQ(ws1->Key(), u"Server9");
  EXPECT_EQ(ws1->Host(), u"pcA");
  EXPECT_FALSE(hosts.Lookup(u"bad"));

  VARIANT rows;
  VariantInit(&rows);
  // The second argument replaces "localhost" in the rows only; the table keeps the word, which is
  // why the rename below can still find it.
  ASSERT_EQ(hosts.ToSafeArray(&rows, u"myhost"), S_OK);
  // Servers appear as they were read, hosts in upper case, and names without their brackets.
  EXPECT_EQ(RowsOf(rows), (std::vector<Texts>{{u"ws1", u"PCA"}, {u"SRV 2", u"MYHOST"}, {u"srv3", u"PCB"}}));
  VariantClear(&rows);
  EXPECT_EQ(hosts.NextFreeKey(), u"Server1");

  // Each file loses the key it holds the assignment under.
  traces_->Clear();
  // a.dcf loses Server9 and b.dcf loses Server1, so every source needs its own key remembered.
  EXPECT_TRUE(hosts.Remove(u"WS1"));
  EXPECT_EQ(Read("a.dcf"), "[ServerHosts]\r\nServer2=<SRV 2> localhost\r\nServer3=bad\r\n");
  EXPECT_EQ(Read("b.dcf"), "[ServerHosts]\r\nServer4=srv3 PCB\r\n");
  EXPECT_EQ(traces_->Matching(u"CServerHost::Delete - Sec[ServerHosts], Key:Server").size(), 2u);

  // Renaming a host rewrites the lines; the bracket stays around blanks.
  EXPECT_TRUE(hosts.RenameHost(u"LOCALHOST", u"PC 9"));
  EXPECT_EQ(Read("a.dcf"), "[ServerHosts]\r\nServer2=<SRV 2> <PC 9>\r\nServer3=bad\r\n");

  CServerHosts fresh;
  XmlRoundTrip(hosts, &fresh);
  EXPECT_EQ(fresh.Lookup(u"srv 2")->Host(), u"PC 9");
  CServerHosts empty;
  VariantInit(&rows);
  // An empty table leaves the variant empty, so there is nothing to clear afterwards.
  EXPECT_EQ(empty.ToSafeArray(&rows, u"x"), S_FALSE);
  EXPECT_EQ(rows.vt, VT_EMPTY);
}

TEST_F(ServerHostTest, DistributionHostsNeverRefuse) {
  // The second PCC merges with the first without a conflict. The line "pcd" has no "=", so it
  // yields an entry with an empty name instead of a host.
  Write("a.dcf", "[DistributionHosts]\r\nServer1=pcc\r\nServer2=PCC\r\npcd\r\nServer3=pce\r\n");
  CDistHosts hosts;
  ASSERT_TRUE(hosts.ReadSection(File("a.dcf")));
  Texts names;
  hosts.GetHosts(&names);
  EXPECT_EQ(names, (Texts{u"PCC", u"", u"PCE"}));
  EXPECT_EQ(hosts.NextFreeKey(), u"Server2");
  EXPECT_TRUE(hosts.Remove(u" pcc"));
  EXPECT_EQ(Read("a.dcf"), "[DistributionHosts]\r\nServer2=PCC\r\npcd\r\nServer3=pce\r\n");
  CDistHosts fresh;
  XmlRoundTrip(hosts, &fresh);
}

using PrefixTest = DcfTest;

TEST_F(PrefixTest, LinesLookupsAndLongestPrefixFirst) {
  Write("a.dcf",
        "[T-Prefix]\r\nPrefix7=abc Server1\r\nPrefix1=A B C\r\nPrefix2=AB\r\nPrefix3=TAG SRVT\r\n"
        "Prefix4=TAGX SRVX\r\nPrefix5=<MY PFX> SRV2\r\n");
  CPrefixes prefixes;
  // The type gives the section its name, here "T-Prefix", so it must be set before reading.
  prefixes.SetServerType(u"T");
  ASSERT_TRUE(prefixes.ReadSection(File("a.dcf")));
  // A line needs exactly two tokens, a prefix and a server. "A B C" has three and "AB" has one,
  // which leaves four of the six.
  EXPECT_EQ(prefixes.Size(), 4u);
  auto abc = prefixes.Lookup(u"  abc ", true);
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->Key(), u"Prefix7");

  struct Case {
    const char16_t* name;
    bool exact;
    const char16_t* server;  // null: not found
  };
  // "TAGX_1" begins with both TAG and TAGX, and the longer one decides. An exact lookup wants the
  // whole name, so there it finds nothing. "TA" is shorter than TAG and is not matched by it.
  const Case cases[] = {
      {u"TAGX_1", false, u"SRVX"}, {u"TAG_1", false, u"SRVT"}, {u"tagx", true, u"SRVX"},
      {u"TAGX_1", true, nullptr},  {u"MY PFX::A", false, u"SRV2"}, {u"TA", false, nullptr},
      {u"abcdef", false, u"Server1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    auto found = prefixes.Lookup(c.name, c.exact);
    if (c.server == nullptr) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->Server(), c.server);
    }
  }
  // Every walk is longest prefix first.
  Texts keys;
  prefixes.GetKeys(&keys);
  // The lengths are 6, 4, 3 and 3. ABC and TAG tie, and ABC comes first both in the file and in
  // the alphabet, so this does not show what breaks the tie.
  EXPECT_EQ(keys, (Texts{u"MY PFX", u"TAGX", u"ABC", u"TAG"}));
  VARIANT rows;
  VariantInit(&rows);
  ASSERT_EQ(prefixes.ToSafeArray(&rows), S_OK);
  // The rows show the server in upper case, while a lookup answers "Server1" as it was read.
  EXPECT_EQ(RowsOf(rows)[2], (Texts{u"ABC", u"SERVER1"}));
  VariantClear(&rows);
  // An empty prefix begins every name, after every longer one.
  prefixes.Add(CPrefix::Create(u"T", u"Prefix9", u"", u"ANY"));
  EXPECT_EQ(prefixes.Lookup(u"zzz", false)->Server(), u"ANY");
  EXPECT_EQ(prefixes.Lookup(u"TAGX1", false)->Server(), u"SRVX");
  CPrefixes fresh;
  fresh.SetServerType(u"T");
  XmlRoundTrip(prefixes, &fresh);
  EXPECT_EQ(fresh.Lookup(u"TAGX_1", false)->Server(), u"SRVX");
}

TEST_F(PrefixTest, SamePrefixInTwoFilesUnderTwoKeysLeavesNoLine) {
  Write("a.dcf", "[T-Prefix]\r\nPrefix1=P1 SRV\r\nPrefix3=P3 SRV\r\n");
  Write("b.dcf", "[T-Prefix]\r\nPrefix8=p1 srv\r\nPrefix0=Q SRV\r\nPrefixAB=R SRV\r\n");
  Write("c.dcf", "[T-Prefix]\r\nPrefix1=P1 OTHER\r\nPrefix2=Z SRV\r\n");
  CPrefixes prefixes;
  prefixes.SetServerType(u"T");
  ASSERT_TRUE(prefixes.ReadSection(File("a.dcf")));
  // "p1 srv" equals "P1 SRV" without case, so it joins that entry and adds b.dcf as a source with
  // the key Prefix8.
  ASSERT_TRUE(prefixes.ReadSection(File("b.dcf")));
  EXPECT_FALSE(prefixes.ReadSection(File("c.dcf")));  // P1 for another server
  // Z follows the conflict in c.dcf, where reading had already stopped.
  EXPECT_FALSE(prefixes.Lookup(u"Z", true));
  // Numbering starts at 1 and takes the first gap: Prefix1 is used, Prefix2 is not. Prefix0 and
  // PrefixAB play no part.
  EXPECT_EQ(prefixes.NextFreeKey(), u"Prefix2");
  EXPECT_EQ(prefixes.Lookup(u"P1", true)->Key(), u"Prefix1");
  // Takes Prefix1 out of a.dcf and Prefix8 out of b.dcf. Deleting one key in both files would
  // leave a line that brings the prefix back at the next read.
  EXPECT_TRUE(prefixes.Remove(u" p1 "));
  EXPECT_EQ(Read("a.dcf"), "[T-Prefix]\r\nPrefix3=P3 SRV\r\n");
  EXPECT_EQ(Read("b.dcf"), "[T-Prefix]\r\nPrefix0=Q SRV\r\nPrefixAB=R SRV\r\n");
  CPrefixes empty;
  VARIANT rows;
  VariantInit(&rows);
  EXPECT_EQ(empty.ToSafeArray(&rows), S_FALSE);
  std::u16string text;
  empty.ToXML(&text);
  EXPECT_EQ(text, u"<ServerPrefixes>\n</ServerPrefixes>\n");
}

using RedundantHostTest = DcfTest;

TEST_F(RedundantHostTest, PairsAreFoundByEitherHostAndMatchedByMasters) {
  Write("a.dcf", "[RedundantHosts]\r\nHost1=PCA PCB\r\nHost2=PC X Y\r\n");
  Write("b.dcf", "[RedundantHosts]\r\nHost4=PCB PCA\r\n");
  CRedundantHosts pairs;
  ASSERT_TRUE(pairs.ReadSection(File("a.dcf")));
  ASSERT_TRUE(pairs.ReadSection(File("b.dcf")));
  // "PCB PCA" is the first pair reversed, so it merges and PCA stays master. "PC X Y" has three
  // tokens and is no pair.
  ASSERT_EQ(pairs.All().size(), 1u);
  EXPECT_EQ(pairs.FindByHost(u"pcb")->Master(), u"PCA");
  struct Case {
    const char16_t* master;
    const char16_t* standby;
    bool added;
  };
  // The rows build on each other. PCA is the master of the existing pair, so a new pair holding it
  // in either place is refused. PCB is only a standby there, so it may become the master of a
  // second pair.
  const Case cases[] = {{u"PCA", u"PCC", false}, {u"PCC", u"PCA", false}, {u"PCB", u"PCC", true}};
  for (const Case& c : cases) EXPECT_EQ(pairs.Add(CRedundantHost::Create(u"", c.master, c.standby)), c.added);
  // PCB is now in both pairs; the search answers the older one, where it is the standby.
  EXPECT_EQ(pairs.FindByHost(u"PCB")->Standby(), u"PCB");
  EXPECT_EQ(pairs.NextFreeKey(), u"Host2");
  // Renaming changes the first pair that holds the host, and writes it.
  EXPECT_TRUE(pairs.RenameHost(u"PCB", u"PCX"));
  EXPECT_EQ(Read("a.dcf"), "[RedundantHosts]\r\nHost1=PCA PCX\r\nHost2=PC X Y\r\n");
  // The second pair keeps PCB, since the rename stops at the first match.
  EXPECT_EQ(pairs.All()[1]->Master(), u"PCB");
  // Removing deletes each file's own key.
  EXPECT_TRUE(pairs.RemoveByHost(u"pca"));
  EXPECT_EQ(Read("a.dcf"), "[RedundantHosts]\r\nHost2=PC X Y\r\n");
  EXPECT_EQ(Read("b.dcf"), "[RedundantHosts]\r\n");
  EXPECT_FALSE(pairs.RemoveByHost(u"nobody"));
  CRedundantHosts fresh;
  XmlRoundTrip(pairs, &fresh);
  EXPECT_EQ(fresh.FindByHost(u"PCC")->Master(), u"PCB");
}

using PreferredServerTest = DcfTest;

// A rule lists the preferred host, the two hosts of the pair and an optional symbolic name. The
// rule with five tokens answers to the empty name and not to X.
TEST_F(PreferredServerTest, RulesMatchPairsInEitherOrderAndClientRulesReplace) {
  Write("a.dcf",
        "[PreferredServer]\r\nPreferredServer1=PCA PCA PCB\r\nPreferredServer5=PCB PCA PCB WS2\r\n"
        "PreferredServer3=PCA PCC PCD WS1 X\r\nPreferredServer4=PCA PCA\r\n"
        "[PreferredServer2]\r\nPreferredServer2_1=os7 pcb\r\nPreferredServer2_2=os8\r\n"
        "PreferredServer2_3=OS9 PCA\r\nPreferredServer2_4=OS9 PCB\r\n");
  CPreferredServers rules;
  ASSERT_TRUE(rules.ReadSection(File("a.dcf")));
  struct Case {
    const char16_t* host1;
    const char16_t* host2;
    const char16_t* symbolic;
    const char16_t* preferred;  // null: none
  };
  // The symbolic name has to match as well. For WS1 there is no rule for PCA and PCB, and the rule
  // without a name does not step in.
  const Case cases[] = {
      {u"PCB", u"PCA", u"", u"PCA"},   {u"PCA", u"PCB", u"WS1", nullptr}, {u"PCA", u"PCB", u"WS2", u"PCB"},
      {u"pcd", u"pcc", u"", u"PCA"},   {u"PCC", u"PCD", u"X", nullptr},
  };
  for (const Case& c : cases) {
    auto rule = rules.Find(c.host1, c.host2, c.symbolic);
    if (c.preferred == nullptr) {
      EXPECT_FALSE(rule);
    } else {
      ASSERT_TRUE(rule);
      EXPECT_EQ(rule->Preferred(), c.preferred);
    }
  }
  EXPECT_EQ(rules.NextFreeKey(), u"PreferredServer2");
  // An empty symbolic name is written as a trailing blank and reads back.
  auto rule = CPreferredServer::Create(u"PreferredServer2", u"PCE", u"PCE", u"PCF", u"");
  // Write needs a source file; this one does not exist yet and is created with its section.
  rule->AddSourceFile(File("b.dcf"));
  ASSERT_TRUE(rule->Write());
  EXPECT_EQ(Read("b.dcf"), "[PreferredServer]\r\nPreferredServer2=PCE PCE PCF \r\n");
  CPreferredServers again;
  again.ReadSection(File("b.dcf"));
  EXPECT_TRUE(again.Find(u"PCF", u"PCE", u""));

  CPreferredServer2s clients;
  ASSERT_TRUE(clients.ReadSection(File("a.dcf")));
  auto os7 = clients.Find(u" Os7 ");
  ASSERT_TRUE(os7);
  EXPECT_EQ(os7->Client(), u"os7");
  EXPECT_EQ(os7->Preferred(), u"PCB");
  EXPECT_TRUE(clients.Find(u""));  // "os8" alone: empty client
  // OS9 is listed twice, and the later rule replaces the earlier one instead of being refused.
  EXPECT_EQ(clients.Find(u"os9")->Preferred(), u"PCB");
  EXPECT_EQ(clients.NextFreeKey(), u"PreferredServer2_3");
  // Changes every rule that prefers the host, both os7 and OS9, unlike the redundant pairs, where
  // only the first is renamed.
  EXPECT_TRUE(clients.RenameHost(u"PCB", u"PCX"));
  EXPECT_EQ(clients.Find(u"os7")->Preferred(), u"PCX");
  CPreferredServers fresh;
  XmlRoundTrip(rules, &fresh);
  CPreferredServer2s fresh2;
  XmlRoundTrip(clients, &fresh2);
  EXPECT_EQ(fresh2.Find(u"OS9")->Preferred(), u"PCX");
}

using ProviderTest = DcfTest;

TEST_F(ProviderTest, TypesMergeAcrossFilesAndRefuseConflicts) {
  Write("a.dcf",
        "[First-Level-Provider]\r\nALARM= \r\n[ALARM-First]\r\nIID={1}\r\nServer=SRV1\r\ncentral1=CAS1\r\n"
        "Central2=CAS2\r\n[ALARM-Second]\r\nServer1=SRV2\r\nServer3=srv2\r\nServer4=<SRV 3>\r\nServer5=a b\r\n"
        "[ALARM-Prefix]\r\nPrefix1=A SRV1\r\nPrefix2=B SRV1\r\n");
  Write("b.dcf",
        "[First-Level-Provider]\r\nalarm=\r\n[alarm-First]\r\nIID={1}\r\nServer=srv1\r\nDefault=SRV9\r\n"
        "[alarm-Prefix]\r\nPrefix1=C SRV1\r\n");
  Write("c.dcf", "[First-Level-Provider]\r\nALARM=\r\n[ALARM-First]\r\nIID={1}\r\nServer=OTHER\r\n");
  CFLProviderTypes types;
  ASSERT_TRUE(types.ReadSection(File("a.dcf")));
  ASSERT_TRUE(types.ReadSection(File("b.dcf")));
  // The server OTHER contradicts SRV1, although the IID agrees.
  EXPECT_FALSE(types.ReadSection(File("c.dcf")));
  auto type = types.Lookup(u" alarm ");
  ASSERT_TRUE(type);
  CFLProvider& provider = type->Provider();
  EXPECT_EQ(provider.Server(), u"SRV1");
  // a.dcf names no default, so the one from b.dcf fills the gap.
  EXPECT_EQ(provider.Default(), u"SRV9");
  // Only Central1 is read from a file, whatever its case; the Central2 line is ignored.
  EXPECT_EQ(provider.CentralServers(), (Texts{u"CAS1"}));
  EXPECT_EQ(provider.GetCentralServer(u""), u"CAS1");
  EXPECT_EQ(provider.SourceFiles().size(), 2u);
  Texts second;
  type->SecondLevel().GetValues(&second);
  // "srv2" repeats SRV2 without case, and "a b" has two tokens where one is allowed, so two of the
  // four lines remain.
  EXPECT_EQ(second, (Texts{u"SRV2", u"SRV 3"}));
  EXPECT_EQ(type->SecondLevel().NextFreeKey(), u"Server2");
  // A and B come from a.dcf and C from b.dcf, whose section is spelled "alarm-Prefix".
  EXPECT_EQ(type->Prefixes().Size(), 3u);

  // A second central archive server: prefixes keep the relation of the
  // first; the file keeps the first, the others stay in memory.
  EXPECT_TRUE(provider.AddCentralServer(u"CAS2"));
  EXPECT_EQ(provider.GetCentralServer(u"a"), u"CAS1");
  EXPECT_EQ(provider.GetCentralServer(u"c"), u"");  // b.dcf named no central server
  // An unknown prefix has no central server, whereas the empty prefix above got the first one.
  EXPECT_EQ(provider.GetCentralServer(u"z"), u"");
  traces_->Clear();
  EXPECT_TRUE(provider.Write());
  EXPECT_NE(Read("a.dcf").find("central1=CAS1"), std::string::npos);
  EXPECT_EQ(traces_->Matching(u"kept in memory only").size(), 1u);

  CFLProviderTypes fresh;
  XmlRoundTrip(types, &fresh);
  // The relation between a prefix and its central server survives the export, not just the list of
  // servers.
  EXPECT_EQ(fresh.Lookup(u"ALARM")->Provider().GetCentralServer(u"B"), u"CAS1");

  // Removing the type deletes its key and its three sections from a and b.
  EXPECT_TRUE(types.Remove(u"Alarm"));
  EXPECT_EQ(Read("a.dcf"), "[First-Level-Provider]\r\n");
  EXPECT_EQ(Read("b.dcf"), "[First-Level-Provider]\r\n");
}

// Unbracketed, the name would read back as the two tokens "SRV" and "3", and such a line is
// dropped.
TEST_F(ProviderTest, SecondLevelProviderWithBlankIsBracketed) {
  auto entry = CSLProvider::Create(u"T", u"Server1", u"SRV 3");
  entry->AddSourceFile(File("s.dcf"));
  ASSERT_TRUE(entry->Write());
  EXPECT_EQ(Read("s.dcf"), "[T-Second]\r\nServer1=<SRV 3>\r\n");
  CSLProviders list;
  list.SetServerType(u"T");
  list.ReadSection(File("s.dcf"));
  Texts values;
  list.GetValues(&values);
  EXPECT_EQ(values, (Texts{u"SRV 3"}));
}

}  // namespace
