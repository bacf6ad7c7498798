-- Capacity measurement: per answer that moved a window, the percentages
-- before and after and the messages and tokens since the last measurement.
CREATE TABLE abo_messung (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    abo_id TEXT NOT NULL,
    plan TEXT,
    h5_alt REAL,
    h5_neu REAL,
    h5_gleich INTEGER NOT NULL DEFAULT 0,
    d7_alt REAL,
    d7_neu REAL,
    d7_gleich INTEGER NOT NULL DEFAULT 0,
    nachrichten INTEGER NOT NULL DEFAULT 0,
    tokens INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_abo_messung_plan ON abo_messung(plan, ts);
