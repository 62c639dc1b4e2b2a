#include "commlib/interface_marshal.h"

#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/memory.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"

namespace {

struct MtaUnmarshal {
  IStream* stream;
  const IID* iid;
  void* result;
  HRESULT hr;
};

DWORD UnmarshalInMta(LPVOID parameter) {
  auto* job = static_cast<MtaUnmarshal*>(parameter);
  job->hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(job->hr)) return 0;
  job->hr = CoUnmarshalInterface(job->stream, *job->iid, &job->result);
  CoUninitialize();
  return 0;
}

HRESULT Rewind(IStream* stream) {
  LARGE_INTEGER zero{};
  return stream->Seek(zero, STREAM_SEEK_SET, nullptr);
}

}  // namespace

extern "C" HRESULT QvCreateMTAInterface(IUnknown* object, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IStream* stream = nullptr;
  HRESULT hr = CoMarshalInterThreadInterfaceInStream(iid, object, &stream);
  if (FAILED(hr)) return hr;
  MtaUnmarshal job{stream, &iid, nullptr, E_FAIL};
  HANDLE thread = CreateThread(nullptr, 0, UnmarshalInMta, &job, 0, nullptr);
  if (thread == nullptr) {
    CoReleaseMarshalData(stream);
    stream->Release();
    return E_FAIL;
  }
  // No bound: the worker only enters the MTA, unmarshals from memory and
  // leaves, and `job` lives on this stack until it has ended. An STA caller
  // keeps delivering calls into its apartment meanwhile, so that a worker
  // that needs the object's apartment cannot deadlock with it.
  DWORD index = 0;
  if (FAILED(CoWaitForMultipleHandles(0, INFINITE, 1, &thread, &index)))
    WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  if (FAILED(job.hr)) {  // data not used up is released with the stream
    Rewind(stream);
    CoReleaseMarshalData(stream);
  }
  stream->Release();
  if (SUCCEEDED(job.hr)) *out = job.result;
  return job.hr;
}

extern "C" HRESULT QvUnmarshalInterface(IStream* stream, REFIID iid, void** out) {
  if (stream == nullptr || out == nullptr) return E_POINTER;
  HRESULT hr = CoUnmarshalInterface(stream, iid, out);
  if (FAILED(hr)) return hr;
  return Rewind(stream);
}

extern "C" HRESULT QvMarshalInterThreadInterfaceInHGlobal(REFIID iid, IUnknown* object,
                                                          HGLOBAL* out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (object == nullptr) return E_INVALIDARG;
  IMarshal* marshaler = nullptr;
  HRESULT hr =
      CoGetStandardMarshal(iid, object, MSHCTX_LOCAL, nullptr, MSHLFLAGS_TABLESTRONG, &marshaler);
  if (FAILED(hr)) return hr;
  DWORD size = 0;
  hr = marshaler->GetMarshalSizeMax(iid, object, MSHCTX_LOCAL, nullptr, MSHLFLAGS_TABLESTRONG,
                                    &size);
  HGLOBAL block = nullptr;
  if (SUCCEEDED(hr)) {
    block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DISCARDABLE, size);
    if (block == nullptr) hr = E_OUTOFMEMORY;
  }
  IStream* stream = nullptr;
  if (SUCCEEDED(hr)) hr = CreateStreamOnHGlobal(block, FALSE, &stream);
  if (SUCCEEDED(hr))
    hr = marshaler->MarshalInterface(stream, iid, object, MSHCTX_LOCAL, nullptr,
                                     MSHLFLAGS_TABLESTRONG);
  if (stream != nullptr) stream->Release();
  marshaler->Release();
  if (FAILED(hr)) {
    if (block != nullptr) GlobalFree(block);
    return hr;
  }
  *out = block;
  return S_OK;
}

extern "C" HRESULT QvUnmarshalInterfaceFromHGlobal(HGLOBAL block, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (block == nullptr) return E_INVALIDARG;
  IStream* stream = nullptr;
  HRESULT hr = CreateStreamOnHGlobal(block, FALSE, &stream);
  if (FAILED(hr)) return hr;
  hr = CoUnmarshalInterface(stream, iid, out);
  if (SUCCEEDED(hr)) {
    // Give up the table-strong reference: the release reads the same data
    // again, so it starts from the beginning of the block.
    if (SUCCEEDED(Rewind(stream))) CoReleaseMarshalData(stream);
  }
  stream->Release();
  return hr;
}
