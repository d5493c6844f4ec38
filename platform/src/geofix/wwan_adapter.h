// The adapter through which the location stack hands WWAN fixes to libgeofix.
#pragma once

#include "locstack.h"

class WWanPositionAdapter : public lbs_core::LBSAdapterBase {
public:
    explicit WWanPositionAdapter(loc_core::ContextBase *context) : LBSAdapterBase(0, context) {}
    ~WWanPositionAdapter() override = default;

    // On the stack's thread: turns the fix into a report or an error for the client. Returns true.
    bool reportWwanZppFix(LocGpsLocation &location) override;
};
