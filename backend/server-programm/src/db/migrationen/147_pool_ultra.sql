-- Tier 'ultra': like x20 but without a 5-hour window. A CHECK cannot be
-- changed in place, so pool_freigaben is rebuilt: new table, copy of every row,
-- drop, rename. Nothing references pool_freigaben, so the drop loses nothing.
-- Grants of tier x20 become ultra without a 5-hour value.
CREATE TABLE pool_freigaben_neu (
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    anbieter TEXT NOT NULL,
    art TEXT NOT NULL CHECK (art IN ('unbegrenzt', 'kein', 'nachrichten', 'betrag')),
    wert INTEGER,
    zeitraum TEXT NOT NULL DEFAULT 'woche' CHECK (zeitraum IN ('woche', 'monat', 'tag7')),
    wert_5h INTEGER,
    stufe TEXT CHECK (stufe IS NULL OR stufe IN ('free', 'pro', 'x5', 'x20', 'ultra')),
    geaendert_at TEXT NOT NULL,
    PRIMARY KEY (konto_id, anbieter)
);

INSERT INTO pool_freigaben_neu(rowid, konto_id, anbieter, art, wert, zeitraum, wert_5h, stufe, geaendert_at)
SELECT rowid,
       konto_id,
       anbieter,
       art,
       wert,
       zeitraum,
       CASE WHEN stufe = 'x20' THEN NULL ELSE wert_5h END,
       CASE WHEN stufe = 'x20' THEN 'ultra' ELSE stufe END,
       geaendert_at
FROM pool_freigaben;

DROP TABLE pool_freigaben;
ALTER TABLE pool_freigaben_neu RENAME TO pool_freigaben;

-- The tier values and bonuses kept in the settings get an 'ultra' entry derived
-- from 'x20': the tier has no 5-hour window ([0, 7-day value of x20]) and the
-- same bonus as x20. Settings without an x20 entry stay as they are.
UPDATE einstellungen
SET wert = json_set(wert, '$.ultra', json_array(0, json_extract(wert, '$.x20[1]')))
WHERE schluessel = 'pool.stufen'
  AND (CASE WHEN json_valid(wert) THEN json_type(wert, '$.x20') END) = 'array';

UPDATE einstellungen
SET wert = json_set(wert, '$.ultra', wert -> '$.x20')
WHERE schluessel = 'pool.bonus'
  AND (CASE WHEN json_valid(wert) THEN json_type(wert, '$.x20') END) IS NOT NULL;
