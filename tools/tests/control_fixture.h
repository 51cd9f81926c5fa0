// A program at the other end of replay's control port, for the console's tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace drtest {

// A program at the other end of the control port: one command, one answer, each kept.
class ControlClient {
  public:
    explicit ControlClient(const std::string& strAddress) {
        m_nSocket = socket(AF_INET, SOCK_DGRAM, 0);
        // A peer that stays silent makes recv fail after 15 seconds instead of hanging the test.
        timeval tv{15, 0};
        setsockopt(m_nSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        const size_t nColon = strAddress.rfind(':');
        inet_pton(AF_INET, strAddress.substr(0, nColon).c_str(), &addr.sin_addr);
        addr.sin_port = htons(static_cast<uint16_t>(std::stoi(strAddress.substr(nColon + 1))));
        // On a datagram socket this sends nothing; it fixes the peer, so send needs no address and
        // recv takes datagrams from that peer only.
        connect(m_nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~ControlClient() { close(m_nSocket); }
    // The destructor closes the descriptor, so a copy would close it twice.
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    nlohmann::json Ask(const std::string& strCommand) {
        send(m_nSocket, strCommand.data(), strCommand.size(), 0);
        char buffer[4096];
        const ssize_t n = recv(m_nSocket, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ADD_FAILURE() << "no answer to " << strCommand;
            return nlohmann::json::object();
        }
        const std::string strAnswer(buffer, static_cast<size_t>(n));
        // The first newline must also be the last byte: "{}\n" has size 3 and its newline at 2.
        EXPECT_EQ(strAnswer.find('\n'), strAnswer.size() - 1) << "one line: " << strAnswer;
        // Kept before parsing, which throws on malformed JSON.
        m_vecAnswers.push_back(strAnswer);
        return nlohmann::json::parse(strAnswer);
    }
    const std::vector<std::string>& Answers() const { return m_vecAnswers; }

  private:
    int m_nSocket = -1;
    std::vector<std::string> m_vecAnswers;
};

}  // namespace drtest
