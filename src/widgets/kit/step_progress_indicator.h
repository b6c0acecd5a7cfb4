#pragma once

#include <QWidget>

namespace quorvan {

// The numbered row of step dots joined by bars.
class StepProgressIndicator : public QWidget {
    Q_OBJECT
  public:
    StepProgressIndicator(int stepCount, int currentStep, int dotSize = 32, int connectorWidth = 40,
                          QWidget* parent = nullptr);

    void setCurrentStep(int step);
    int currentStep() const { return m_current; }

    bool isCompleted(int step) const { return step < m_current; }
    bool isReached(int step) const { return step <= m_current; }
    // Whether the bar before `step` (1 and up) is drawn in the primary colour.
    bool barIsPrimary(int step) const { return m_current >= step; }
    // The number shown in a dot that is not completed, in the interface language's digits.
    QString stepLabel(int step) const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int m_count;
    int m_current;
    int m_dot;
    int m_connector;
};

// A device's short code as a small coloured tag.
class DeviceCodeChip : public QWidget {
    Q_OBJECT
  public:
    explicit DeviceCodeChip(const QString& code, QWidget* parent = nullptr);
    QString code() const { return m_code; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QFont chipFont() const;
    QString m_code;
};

} // namespace quorvan
