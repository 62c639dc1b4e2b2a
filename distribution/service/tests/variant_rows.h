// Reading the lists and tables that the distribution data hands out.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"

using Texts = std::vector<std::u16string>;

// The texts of a VT_ARRAY|VT_BSTR list.
inline Texts ListOf(const VARIANT& v) {
  Texts out;
  if (v.vt != (VT_ARRAY | VT_BSTR)) return out;
  LONG hi = -1;
  SafeArrayGetUBound(v.parray, 1, &hi);
  BSTR* data = static_cast<BSTR*>(v.parray->pvData);
  for (LONG i = 0; i <= hi; ++i) out.emplace_back(data[i] ? data[i] : u"", SysStringLen(data[i]));
  return out;
}

// The rows of a table VARIANT, read with SafeArrayGetElement(row, column);
// each element must also lie at position row + column * rows of the data.
inline std::vector<Texts> RowsOf(const VARIANT& v) {
  std::vector<Texts> rows;
  if (v.vt != (VT_ARRAY | VT_VARIANT)) return rows;
  SAFEARRAY* a = v.parray;
  EXPECT_EQ(SafeArrayGetDim(a), 2u);
  LONG rows_lo = -1, cols_lo = -1, rows_hi = 0, cols_hi = 0;
  SafeArrayGetLBound(a, 1, &rows_lo);
  SafeArrayGetLBound(a, 2, &cols_lo);
  EXPECT_EQ(rows_lo, 0);
  EXPECT_EQ(cols_lo, 0);
  SafeArrayGetUBound(a, 1, &rows_hi);
  SafeArrayGetUBound(a, 2, &cols_hi);
  LONG n = rows_hi + 1;
  const VARIANT* data = static_cast<const VARIANT*>(a->pvData);
  for (LONG i = 0; i < n; ++i) {
    Texts row;
    for (LONG c = 0; c <= cols_hi; ++c) {
      LONG index[2] = {i, c};
      VARIANT element;
      VariantInit(&element);
      EXPECT_EQ(SafeArrayGetElement(a, index, &element), S_OK);
      EXPECT_EQ(element.vt, VT_BSTR);
      const VARIANT& raw = data[i + c * n];
      EXPECT_EQ(std::u16string(raw.bstrVal, SysStringLen(raw.bstrVal)),
                std::u16string(element.bstrVal, SysStringLen(element.bstrVal)));
      row.emplace_back(element.bstrVal, SysStringLen(element.bstrVal));
      VariantClear(&element);
    }
    rows.push_back(row);
  }
  return rows;
}
