// Relies on the system AppKit only: no compiler or other runtime is needed.
ObjC.import('AppKit');
ObjC.import('Foundation');
function run() {
  var input = $.NSFileHandle.fileHandleWithStandardInput.readDataToEndOfFile;
  var text = $.NSString.alloc.initWithDataEncoding(input, $.NSUTF8StringEncoding).js;
  var records = JSON.parse(text);
  var fm = $.NSFileManager.defaultManager;
  var out = [];
  for (var i = 0; i < records.length; i++) {
    try {
      var app = records[i];
      if (app.kind !== 'bundle' || !fm.fileExistsAtPath(app.path)) continue;
      var bundle = $.NSBundle.bundleWithPath(app.path);
      var image = null;
      var file = bundle.isNil() ? null : bundle.objectForInfoDictionaryKey('CFBundleIconFile');
      var resource = null;
      if (file && !file.isNil()) {
        var name = file.js.replace(/\.icns$/i, '');
        resource = bundle.pathForResourceOfType(name, 'icns');
      }
      // Without an icon file of its own a bundle shows what the workspace shows for it.
      if (resource && !resource.isNil()) image = $.NSImage.alloc.initWithContentsOfFile(resource);
      else image = $.NSWorkspace.sharedWorkspace.iconForFile(app.path);
      if (!image || image.isNil()) continue;
      var bitmap = $.NSBitmapImageRep.alloc.initWithBitmapDataPlanesPixelsWidePixelsHighBitsPerSampleSamplesPerPixelHasAlphaIsPlanarColorSpaceNameBytesPerRowBitsPerPixel(
          null, 32, 32, 8, 4, true, false, $.NSDeviceRGBColorSpace, 0, 0);
      $.NSGraphicsContext.saveGraphicsState;
      $.NSGraphicsContext.currentContext = $.NSGraphicsContext.graphicsContextWithBitmapImageRep(bitmap);
      image.drawInRectFromRectOperationFraction($.NSMakeRect(0, 0, 32, 32), $.NSZeroRect,
                                                $.NSCompositingOperationCopy, 1.0);
      $.NSGraphicsContext.restoreGraphicsState;
      var png = bitmap.representationUsingTypeProperties($.NSBitmapImageFileTypePNG, $({}));
      if (png.isNil() || png.length < 1 || png.length > 8192) continue;
      out.push({id: app.id, icon: 'data:image/png;base64,' + png.base64EncodedStringWithOptions(0).js});
    } catch (e) {
    }
  }
  return JSON.stringify(out);
}
