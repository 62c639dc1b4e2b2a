// CVessanyModule: the one module object of the program Vessany, the
// distribution service: a service of the instance and the local COM server
// of ZylDistService, its class published to other computers through the
// service publisher. The process frame (command line, registration, service
// run, single instance of the plain program, crash reports, diagnosis
// object) is the shared CServiceModule; this class gives it the service's
// constants and steps and owns the repository.
//
// Start: the settings are read at construction ("DebugBreak" waits for a
// debugger). Before the loop: while a setup runs the program ends without
// serving; otherwise the class is published as "Vessany.ZylDistService.1"
// (a failed publication ends the program) and the event
// "Global\Vessany_running" is created set. After the loop both are
// withdrawn. A second plain start ends at once (the mutex "Vessany").
//
// Ownership: one object on main()'s stack. Threads: the frame's main
// thread; the factory is called on the publisher's threads.
#pragma once

#include <memory>

#include "distribution/config/zyl_svc_publisher.h"
#include "distribution/service/dist_repository.h"
#include "distribution/service/vessany_settings.h"
#include "platform/comkit/local_server.h"

// Makes the service object of each client of another computer.
class CZylDistServiceFactory : public CIZylSvcPublisherObjFactory {
 public:
  HRESULT CreateServiceObject(DWORD value, IUnknown** object) override;
};

class CVessanyModule {
 public:
  static constexpr const char16_t* kServiceName = u"ZYL Distribution Service";
  static constexpr const char16_t* kPublishedName = u"Vessany.ZylDistService.1";
  static constexpr const char16_t* kRunningEvent = u"Global\\Vessany_running";

  CVessanyModule();
  ~CVessanyModule();
  int Main(int argc, char** argv);

  static HRESULT RegisterCom(zyl::com::LocalServer& server, const std::u16string& program);
  static HRESULT UnregisterCom(zyl::com::LocalServer& server);

 private:
  HRESULT RegisterClassObjects();
  void RevokeClassObjects();
  bool BeforeLoop();
  void AfterLoop();
  static int InformationCallback(const WCHAR* request);

  VessanySettings settings_;
  CZylDistServiceFactory factory_;
  std::shared_ptr<CDistRepository> repository_;  // shared with the calls in flight
  DWORD cookie_ = 0;
  HANDLE running_event_ = nullptr;
  zyl::com::LocalServer server_;
};
