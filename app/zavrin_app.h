#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>

#include "engine/qt/engine_context.h"

namespace zavrin {

// The look of the whole app, set once on the root.
struct AppLook {
    static inline const QColor seed{0x17, 0x6C, 0x8C};
    static inline const QColor pageBackground{0xF4, 0xF8, 0xFA};
    static constexpr int fieldRadius = 14;
    static constexpr int primaryButtonMinHeight = 52;
    static QFont font();
};

// The root of the app: sets the title, the look and the locale, and hosts the only page.
class ZavrinApp : public QWidget {
    Q_OBJECT
public:
    explicit ZavrinApp(engine::EngineContext& context, QWidget* parent = nullptr);

    // Builds the root into the engine's view and asks for the first frame.
    static ZavrinApp* run(engine::EngineContext& context);

    engine::EngineContext& context() const { return _context; }

private:
    engine::EngineContext& _context;
};

} // namespace zavrin
