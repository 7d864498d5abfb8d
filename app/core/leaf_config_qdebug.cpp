#include <QDebug>

#include "app/core/leaf_config.h"

namespace zavrin {

QDebug operator<<(QDebug debug, const LeafRoute&) {
    const QDebugStateSaver saver(debug);
    debug.nospace().noquote() << QLatin1StringView(
        LeafRoute::redacted.data(), static_cast<qsizetype>(LeafRoute::redacted.size()));
    return debug;
}

} // namespace zavrin
