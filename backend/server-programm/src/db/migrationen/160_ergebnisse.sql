-- Results of runs as artefact versions: file name for download, content type,
-- and the full path of the source in the run's work folder. The index finds
-- the version of a source file again.
ALTER TABLE artefakt_fassungen ADD COLUMN datei TEXT;
ALTER TABLE artefakt_fassungen ADD COLUMN typ TEXT;
ALTER TABLE artefakt_fassungen ADD COLUMN quelle TEXT;

CREATE INDEX IF NOT EXISTS idx_artefakt_fassungen_quelle ON artefakt_fassungen(konto_id, quelle);
