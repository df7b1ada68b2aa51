#pragma once

#include "config/delay_scale.h"
#include "support/dev_backend.h"

// The local backend of a test case whose delays all run at `factor` of their
// length: start() (from initTestCase) scales them and starts the backend, and
// the scale is 1 again once the fixture ends with the test case.
class ScaledBackend : public DevBackend
{
public:
    explicit ScaledBackend(double factor)
        : m_factor(factor)
    { }
    ~ScaledBackend() { DelayScale::setFactorForTesting(1.0); }

    bool start()
    {
        DelayScale::setFactorForTesting(m_factor);
        return DevBackend::start();
    }

private:
    double m_factor;
};
