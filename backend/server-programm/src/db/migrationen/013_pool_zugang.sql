-- Service accounts may use the pool without bringing a subscription.
ALTER TABLE konten ADD COLUMN pool_ohne_einbringen INTEGER NOT NULL DEFAULT 0 CHECK (pool_ohne_einbringen IN (0, 1));

-- These rights are open to every account now and are no longer stored.
DELETE FROM konto_rechte
 WHERE recht IN ('pool.nutzen', 'pool.abo_einbringen', 'projekte.anlegen', 'agenten.starten', 'artefakte.teilen');

-- No account of a particular installation is switched on here: which
-- accounts get the flag is decided by the owner, not by the schema.
