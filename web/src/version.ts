declare const __ZUV_VERSION__: string;

/** The application version, from the repository's VERSION file at build time. */
export const VERSION: string = __ZUV_VERSION__;
