# Installed later once the shared library exists.
