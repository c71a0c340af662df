"""The exceptions that file formats raise, in a module of their own so that
the format families and the safe writer share them."""


class FormatError(ValueError):
    """A file that cannot be read or written as a height grid; the message
    names the file."""


class WriteError(FormatError):
    """A write that failed on the way (a full disk, a file size limit, an
    error of the format's library); the target is left as it was."""


class MissingPackage(ImportError):
    """An optional package that a file format needs is not installed."""
