// CContObject: the base of the items that a CMsgContainer holds.
//
// A derived class supplies the order of its objects through Compare and
// CompareEx (negative: before the other object, 0: equal, positive: after)
// and may tag its class with IsA. The object carries no state of its own;
// the container that owns it deletes it through the virtual destructor.
#pragma once

// Copying copies nothing.
class CContObject {
 public:
  CContObject() = default;
  CContObject(const CContObject&) {}
  CContObject& operator=(const CContObject&) { return *this; }
  virtual ~CContObject();

  // Order against `other`: negative, 0 or positive. The base says "equal".
  virtual int Compare(const CContObject* other) const;
  // Order under a sort type; the base ignores the type and calls Compare.
  virtual int CompareEx(const CContObject* other, int sort_type) const;
  // A class tag for derived classes; 0 here.
  virtual int IsA() const;
};
