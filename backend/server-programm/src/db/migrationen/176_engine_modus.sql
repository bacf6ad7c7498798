-- Who may use an account's local engine: direkt (only the API), os (only
-- chats; the API answers 403) or beides.
ALTER TABLE konten ADD COLUMN engine_modus TEXT NOT NULL DEFAULT 'beides' CHECK (engine_modus IN ('direkt','os','beides'));
