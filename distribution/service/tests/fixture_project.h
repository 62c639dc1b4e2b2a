// The fixture project of the distribution tests: the main ".dcf" file of a
// folder with every table (servers and their hosts, a redundant pair,
// first- and second-level providers, prefixes, preferred servers, area,
// plant, project and distribution hosts), one server on "LOCALHOST".
#pragma once

inline constexpr const char* kFixtureProject =
    "[ServerHosts]\r\nServer1=SRV1 PCA\r\nServer2=SRVX PCB\r\nServer3=<SRV 1> PCC\r\nServer4=CAS1 PCA\r\n"
    "Server5=LOCALSRV LOCALHOST\r\n"
    "[RedundantHosts]\r\nHost1=PCB PCA\r\n"
    "[First-Level-Provider]\r\nALARM= \r\nEMPTY= \r\n"
    "[ALARM-First]\r\nIID={11111111-2222-3333-4444-555555555555}\r\nServer=SRV1\r\nDefault=SRV1\r\n"
    "Central1=CAS1\r\n"
    "[ALARM-Second]\r\nServer1=SRVX\r\nServer2=NOHOST\r\nServer3=SRV1\r\n"
    "[ALARM-Prefix]\r\nPrefix1=TAG SRVX\r\nPrefix2=TAGX SRV1\r\nPrefix3=SRV1:: SRV1\r\n"
    "Prefix4=ORPHAN NOHOST\r\nPrefix5=AREA1::LOC LOCALSRV\r\nPrefix6=<PFX 1> <SRV 1>\r\n"
    "[EMPTY-First]\r\nServer=SRVX\r\n"
    "[PreferredServer]\r\nPreferredServer1=PCA PCA PCB\r\n"
    "[PreferredServer2]\r\nPreferredServer2_1=OS7 ???\r\nPreferredServer2_2=OS8 pcb\r\n"
    "[Area]\r\nDefault=HALL1\r\n[Plant]\r\nName=Plant A\r\nP2=Plant B\r\n[Project]\r\nName=prj1\r\n"
    "[DistributionHosts]\r\nServer1=pcd\r\n";
