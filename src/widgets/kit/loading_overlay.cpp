/*
 * Covers a parent widget with a translucent scrim, a spinner and two text lines while work runs.
 * setState switches the cover on or off and refreshes its texts and colours; setHost moves it to
 * another widget without losing that state. An event filter on the current parent keeps the cover
 * at the parent's size, so the filter has to move whenever the parent does.
 */
#include "widgets/kit/loading_overlay.h"

#include "widgets/kit/busy_spinner.h"
#include "widgets/theme/theme_manager.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace quorvan {

// The parent must not be null, since the filter is installed on it straight away. The cover starts
// hidden, matching m_loading being false.
LoadingOverlay::LoadingOverlay(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("loadingOverlay"));
    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    column->addWidget(new BusySpinner(32, 3), 0, Qt::AlignHCenter);
    m_message = new QLabel;
    m_message->setTextFormat(Qt::PlainText);
    m_detailLabel = new QLabel;
    m_detailLabel->setTextFormat(Qt::PlainText);
    column->addSpacing(12);
    column->addWidget(m_message, 0, Qt::AlignHCenter);
    column->addWidget(m_detailLabel, 0, Qt::AlignHCenter);
    column->addStretch(1);
    parent->installEventFilter(this);
    hide();
}

void LoadingOverlay::setHost(QWidget* host)
{
    if (host == parentWidget()) {
        return;
    }
    parentWidget()->removeEventFilter(this);
    setParent(host);
    host->installEventFilter(this);
    setGeometry(host->rect());
    // setParent hides a widget, so a cover that was showing has to be shown again here.
    setVisible(m_loading);
    if (m_loading) {
        raise();
    }
}

QString LoadingOverlay::message() const
{
    return m_message->text();
}

void LoadingOverlay::setState(bool loading, const QString& message, std::optional<QString> detail)
{
    m_loading = loading;
    m_detail = std::move(detail);
    m_message->setText(message);
    m_detailLabel->setText(m_detail.value_or(QString()));
    // No detail hides the line; an empty but present string still keeps it in the layout.
    m_detailLabel->setVisible(m_detail.has_value());
    const QColor text = currentTheme().scheme.onSurface;
    m_message->setStyleSheet(QStringLiteral("color:%1;font-weight:600;").arg(text.name()));
    m_detailLabel->setStyleSheet(
        QStringLiteral("color:%1;").arg(currentTheme().scheme.onSurfaceVariant.name()));
    setVisible(loading);
    if (loading) {
        setGeometry(parentWidget()->rect());
        raise();
    }
}

bool LoadingOverlay::eventFilter(QObject* watched, QEvent* event)
{
    // Returns false in every case, so the parent still handles its own resize.
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
    }
    return false;
}

void LoadingOverlay::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QColor scrim = currentTheme().scheme.surface;
    scrim.setAlphaF(0.8f);
    p.fillRect(rect(), scrim);
}

} // namespace quorvan
