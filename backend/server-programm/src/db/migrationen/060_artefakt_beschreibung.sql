-- Description and group of an artefact for the artefact list.
ALTER TABLE artefakte ADD COLUMN beschreibung TEXT NOT NULL DEFAULT '';
ALTER TABLE artefakte ADD COLUMN gruppe TEXT NOT NULL DEFAULT '';
