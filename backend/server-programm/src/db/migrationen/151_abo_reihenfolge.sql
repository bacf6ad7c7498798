-- Order in which the owner's pooled subscriptions are used: a comma list of
-- subscription labels. A new installation starts with the empty list; the
-- owner sets the order in the administration.
INSERT OR IGNORE INTO einstellungen(schluessel, wert) VALUES ('pool.reihenfolge', '');

-- 7-day load thresholds (percent) that steer the thinking level.
INSERT OR IGNORE INTO einstellungen(schluessel, wert) VALUES ('pool.denk_schwelle_hoch', '30');
INSERT OR IGNORE INTO einstellungen(schluessel, wert) VALUES ('pool.denk_schwelle_low', '50');

-- Visible note on which subscription carried an answer.
ALTER TABLE nachrichten ADD COLUMN abo_hinweis TEXT;
