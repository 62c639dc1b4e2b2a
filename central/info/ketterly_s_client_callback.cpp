/*
 * Turns change signals and pipe errors into calls of one user function that receives a BSTR. A
 * message's content is not looked at: fire only tests it for null, and deliverList then reads the
 * whole current list.
 */
#include "central/info/ketterly_s_client_callback.h"

#include "platform/base/format.h"
#include "platform/oleaut/bstr.h"

namespace zyl::ketterly {

CKetterlySClientCallback::CKetterlySClientCallback(KetterlyClientInfoChangedCallback function,
                                                   void* context)
    : CCallback(1234), m_function(function), m_context(context) {}

CKetterlySClientCallback::~CKetterlySClientCallback() = default;

void CKetterlySClientCallback::deliverList() {
  BSTR xml = nullptr;
  if (KetterlyS_GetClientInfo(&xml) >= 0 && m_function) m_function(this, xml, m_context);
  // The string lives only as long as the callback runs. After a failed read it may still be null,
  // which SysFreeString accepts.
  SysFreeString(xml);
}

void CKetterlySClientCallback::fire(const void* message, DWORD) {
  if (message) deliverList();
}

void CKetterlySClientCallback::fireError(HRESULT hr) {
  if (!m_function) return;
  WCHAR text[128];
  _snwprintf(text, 127, u"<%s><%s>%d</%s></%s>", u"OnError", u"HRESULT", static_cast<int>(hr),
             u"HRESULT", u"OnError");
  text[127] = 0;
  BSTR xml = SysAllocString(text);
  m_function(this, xml, m_context);
  SysFreeString(xml);
}

}  // namespace zyl::ketterly
