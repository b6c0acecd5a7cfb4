#pragma once

#include <QString>

#include <stdexcept>

namespace quorvan {

// Root of every failure type of the application. Each area derives its own type; the
// message is readable English and never carries secret material.
class QuorvanError : public std::runtime_error {
  public:
    explicit QuorvanError(const QString& message) : std::runtime_error(message.toStdString()) {}
    explicit QuorvanError(const std::string& message) : std::runtime_error(message) {}

    QString message() const { return QString::fromUtf8(what()); }
};

} // namespace quorvan
