// A simulated cable end that hands every call on to the cable; tests derive
// from it to count or change the few calls they look at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/lpt_port.h"

class CSimPortForwarder : public platform::ILptPort
{
public:
    explicit CSimPortForwarder(std::unique_ptr<platform::ISimLptPort> port) : m_port(std::move(port)) {}

    uint8_t ReadByte(uint16_t port) override { return m_port->ReadByte(port); }
    void WriteByte(uint16_t port, uint8_t value) override { m_port->WriteByte(port, value); }
    size_t FifoReceiveBurst(uint16_t fifoPort, uint8_t* bytes) override
    {
        return m_port->FifoReceiveBurst(fifoPort, bytes);
    }
    size_t FifoSendBurst(uint16_t fifoPort, const uint8_t* bytes) override
    {
        return m_port->FifoSendBurst(fifoPort, bytes);
    }
    uint32_t Version() override { return m_port->Version(); }
    void AcknowledgeInterrupt(uint16_t port, uint8_t value) override { m_port->AcknowledgeInterrupt(port, value); }
    bool Reserve(std::string* reason) override { return m_port->Reserve(reason); }
    uint16_t KnownBase() const override { return m_port->KnownBase(); }
    std::string Describe() const override { return m_port->Describe(); }

protected:
    platform::ISimLptPort& Cable() { return *m_port; }

private:
    std::unique_ptr<platform::ISimLptPort> m_port;
};
