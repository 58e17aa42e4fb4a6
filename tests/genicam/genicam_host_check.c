/* Reads a GenICam description archive the way a GigE Vision host does: aravis opens the
 * zip, parses the description and then works the features through a device whose register
 * space is an in-memory image that answers like the camera's control channel (no answer at
 * or above 0x1A000, the payload size recomputed when the pixel format is read).
 *
 *   genicam_host_check <archive.zip> <model name> [+Feature | -Feature ...]
 *
 * "+Name" requires a feature, "-Name" requires its absence. Exit status 0 when every check
 * passes. */
#include <arv.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

/* Checks one archive in two passes over the same XML: the first parse has no device behind it and
   is examined for structure alone, the second is bound to a TestDevice so that feature reads and
   writes land in its byte image. The checks seed that image directly, go through a feature, and
   compare what came back or what the image then holds. A failed check is counted in a shared
   counter and the run goes on, so one run lists many faults; only an archive that cannot be opened
   or unpacked ends it early. The checks on the live device share one image and run in a fixed
   order, with later ones building on register values that earlier ones left. */
#define CAMERA_ADDRESS_END 0x1A000u
#define PIXEL_FORMAT_ADDRESS 0xC028u
/* Nothing but camera_read stores a computed value here, and only as a side effect of reading the
   pixel format; a write to the width, height or format leaves it as it was. */
#define PAYLOAD_SIZE_ADDRESS 0x17100u
#define STREAM1_WIDTH_ADDRESS 0x11014u
#define STREAM1_HEIGHT_ADDRESS 0x11018u
#define STREAM1_FRAME_FACTOR_NUM_ADDRESS 0x1101Cu
#define STREAM1_FRAME_FACTOR_DEN_ADDRESS 0x11020u
#define MONO8 0x01080001u
#define YUV420 0x820C0001u

/* Shared by every check; main turns it into the exit status, so a check that finds a fault must go
   through fail() to have any effect. */
static int failures;

/* Records a failure and returns, so the caller decides whether it can go on. A NULL detail drops
   the colon as well. */
static void fail (const char *archive, const char *what, const char *detail)
{
	fprintf (stderr, "FAIL %s: %s%s%s\n", archive, what, detail != NULL ? ": " : "", detail != NULL ? detail : "");
	failures++;
}

/* Takes over the error: it is freed and the caller's pointer reset to NULL. It may be unset, in
   which case only the text is printed. */
static void fail_error (const char *archive, const char *what, GError **error)
{
	fail (archive, what, *error != NULL ? (*error)->message : NULL);
	g_clear_error (error);
}

/* Reports a failed check on one feature, with the device's complaint when there is one. */
static void fail_feature (const char *archive, const char *what, const char *name, GError **error)
{
	/* The error is often unset here, because a check also fails when the call succeeds with the
	   wrong value; then the detail is the feature name alone. */
	char *detail = g_strdup_printf ("%s%s%s", name, *error != NULL ? ": " : "", *error != NULL ? (*error)->message : "");

	fail (archive, what, detail);
	g_free (detail);
	/* The check functions call this after the read and then pass the same variable to the write.
	   GLib wants it NULL at that point, and a leftover error would make a good write look failed. */
	g_clear_error (error);
}

/* --- camera-like device --- */

typedef struct {
	/* Must stay the first member: GObject casts between ArvDevice and TestDevice pointers. */
	ArvDevice parent;
	guint8 *image; /* CAMERA_ADDRESS_END bytes, register values big-endian as on the wire */
	/* Accesses turned down by reachable(). check_features requires 0 at its end, which also
	   catches refusals whose error a caller ignored. */
	unsigned refused;
	/* Set by every successful camera_write and cleared only by check_command, just before it
	   executes a command. */
	gboolean wrote;
	guint32 last_write_address;
	/* Holds the value of a 4-byte write in host order, and 0 for a write of any other size. */
	guint32 last_write_value;
} TestDevice;

typedef struct {
	ArvDeviceClass parent_class;
} TestDeviceClass;

/* G_DEFINE_TYPE defines this function with external linkage; main uses it to create the device. */
GType test_device_get_type (void);
/* Expects test_device_init and test_device_class_init under exactly these names, and supplies
   test_device_parent_class for the finalizer. */
G_DEFINE_TYPE (TestDevice, test_device, ARV_TYPE_DEVICE)

static guint32 image_get (TestDevice *device, guint32 address)
{
	/* No range check here or in image_set: the caller must pass an address with four bytes left in
	   the image. */
	const guint8 *p = device->image + address;
	/* Bytes 00 00 07 80 give 1920. The casts come before the shifts so that a top byte of 0x80 or
	   more, as in 0xC00005C8, does not overflow a signed int. */
	return ((guint32) p[0] << 24) | ((guint32) p[1] << 16) | ((guint32) p[2] << 8) | p[3];
}

/* Changes a register from the camera's side: it bypasses reachable() and camera_write, so neither
   the refusal count nor the record of the last write moves. */
static void image_set (TestDevice *device, guint32 address, guint32 value)
{
	guint8 *p = device->image + address;
	p[0] = (guint8) (value >> 24);
	p[1] = (guint8) (value >> 16);
	p[2] = (guint8) (value >> 8);
	p[3] = (guint8) value;
}

/* The start is tested before the subtraction, which therefore cannot wrap below zero, and no sum
   of address and size is formed that could overflow. Four bytes at 0x19FFC pass; four at 0x19FFD
   are refused because only three are left. A size of 0 is refused too. */
static gboolean reachable (TestDevice *device, guint64 address, guint64 size, GError **error)
{
	if (size > 0 && address < CAMERA_ADDRESS_END && size <= CAMERA_ADDRESS_END - address)
		return TRUE;
	/* Counted apart from the error because integer_value and set_integer pass NULL for it and
	   would lose the refusal. */
	device->refused++;
	g_set_error (error, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_TIMEOUT, "no answer at 0x%" G_GINT64_MODIFIER "x",
		     address);
	return FALSE;
}

/* The camera's side of a read: reading the pixel format makes it store the payload size. */
static gboolean camera_read (TestDevice *device, guint64 address, guint32 size, void *buffer, GError **error)
{
	if (!reachable (device, address, size, error))
		return FALSE;
	/* True when the read covers the register's first byte, so a block read that includes it counts
	   as well. The sum cannot overflow, as reachable() has bounded both terms. */
	if (address <= PIXEL_FORMAT_ADDRESS && PIXEL_FORMAT_ADDRESS < address + size) {
		guint32 format = image_get (device, PIXEL_FORMAT_ADDRESS);
		guint32 pixels = image_get (device, STREAM1_WIDTH_ADDRESS) * image_get (device, STREAM1_HEIGHT_ADDRESS);
		/* Mono8 takes one byte a pixel, YUV420 three bytes for two pixels: 1920 x 1080 gives
		   2073600 or 3110400. Any other format stores 0. This happens before the copy below, so a
		   block that spans both registers already carries the new size. */
		image_set (device, PAYLOAD_SIZE_ADDRESS, format == MONO8 ? pixels : format == YUV420 ? pixels / 2 * 3 : 0);
	}
	memcpy (buffer, device->image + address, size);
	return TRUE;
}

/* Stores the bytes and notes the write, with no recomputation of the payload size. That leaves the
   stale value which the PayloadSize checks depend on. */
static gboolean camera_write (TestDevice *device, guint64 address, guint32 size, const void *buffer, GError **error)
{
	if (!reachable (device, address, size, error))
		return FALSE;
	memcpy (device->image + address, buffer, size);
	device->wrote = TRUE;
	device->last_write_address = (guint32) address;
	/* Read back from the image so that the big-endian bytes become a host-order number. */
	device->last_write_value = size == 4 ? image_get (device, (guint32) address) : 0;
	return TRUE;
}

/* aravis takes the register path (READREG/WRITEREG) only for GigE Vision devices; both paths
 * see the same big-endian image here. */
static gboolean test_device_read_register (ArvDevice *base, guint64 address, guint32 *value, GError **error)
{
	guint8 bytes[4];

	/* Goes through camera_read like the memory path, so the payload side effect and the refusal
	   count are the same on both. On a refusal the caller's value is left untouched. */
	if (!camera_read ((TestDevice *) base, address, 4, bytes, error))
		return FALSE;
	*value = ((guint32) bytes[0] << 24) | ((guint32) bytes[1] << 16) | ((guint32) bytes[2] << 8) | bytes[3];
	return TRUE;
}

static gboolean test_device_write_register (ArvDevice *base, guint64 address, guint32 value, GError **error)
{
	/* Splits the host-order value into wire order, the reverse of the assembly in the register
	   read. */
	guint8 bytes[4] = {(guint8) (value >> 24), (guint8) (value >> 16), (guint8) (value >> 8), (guint8) value};

	return camera_write ((TestDevice *) base, address, 4, bytes, error);
}

/* Hands over raw image bytes; putting them in order for a number is left to the caller. */
static gboolean test_device_read_memory (ArvDevice *base, guint64 address, guint32 size, void *buffer, GError **error)
{
	return camera_read ((TestDevice *) base, address, size, buffer, error);
}

static gboolean test_device_write_memory (ArvDevice *base, guint64 address, guint32 size, void *buffer, GError **error)
{
	return camera_write ((TestDevice *) base, address, size, buffer, error);
}

static void test_device_init (TestDevice *device)
{
	/* Zeroed, so a register that no check has seeded reads as 0 rather than as random bytes. */
	device->image = g_malloc0 (CAMERA_ADDRESS_END);
}

static void test_device_finalize (GObject *object)
{
	g_free (((TestDevice *) object)->image);
	/* The parent's finalizer must run last, after this type has let go of its own memory. */
	G_OBJECT_CLASS (test_device_parent_class)->finalize (object);
}

/* These four overrides are the whole link between aravis and the image: a feature of the live
   description can reach a register only through them. */
static void test_device_class_init (TestDeviceClass *klass)
{
	ArvDeviceClass *device_class = ARV_DEVICE_CLASS (klass);

	G_OBJECT_CLASS (klass)->finalize = test_device_finalize;
	device_class->read_register = test_device_read_register;
	device_class->write_register = test_device_write_register;
	device_class->read_memory = test_device_read_memory;
	device_class->write_memory = test_device_write_memory;
}

/* --- checks on the parsed description --- */

typedef enum { KIND_CATEGORY, KIND_INTEGER, KIND_FLOAT, KIND_ENUMERATION, KIND_COMMAND, KIND_STRING } Kind;

/* Only string rows carry a place. has_kind makes sure that such a node is also a register, which
   the address lookup in check_description relies on. */
typedef struct {
	const char *name;
	Kind kind;
	guint64 address; /* string registers: where it lies; 0: not checked here */
	guint64 length;
} ExpectedNode;

/* Features that every model must have; those that differ between models come from the command
   line. The DeviceModelName row, for example, asks for a string register of 32 bytes at 0x0068. */
static const ExpectedNode expected_nodes[] = {
	{"Root", KIND_CATEGORY, 0, 0},
	{"DeviceVendorName", KIND_STRING, 0x0048, 32},
	{"DeviceModelName", KIND_STRING, 0x0068, 32},
	{"DeviceSerialNumber", KIND_STRING, 0x00D8, 16},
	{"DeviceFirmwareVersion", KIND_STRING, 0xF000, 32},
	{"Width", KIND_INTEGER, 0, 0},
	{"Height", KIND_INTEGER, 0, 0},
	{"OffsetX", KIND_INTEGER, 0, 0},
	{"OffsetY", KIND_INTEGER, 0, 0},
	{"SensorWidth", KIND_INTEGER, 0, 0},
	{"SensorHeight", KIND_INTEGER, 0, 0},
	{"PixelFormat", KIND_ENUMERATION, 0, 0},
	{"PayloadSize", KIND_INTEGER, 0, 0},
	{"AcquisitionMode", KIND_ENUMERATION, 0, 0},
	{"AcquisitionStart", KIND_COMMAND, 0, 0},
	{"AcquisitionStop", KIND_COMMAND, 0, 0},
	{"ExposureTime", KIND_FLOAT, 0, 0},
	{"Gain", KIND_FLOAT, 0, 0},
	{"AcquisitionFrameRate", KIND_FLOAT, 0, 0},
	{"TriggerSelector", KIND_ENUMERATION, 0, 0},
	{"TriggerMode", KIND_ENUMERATION, 0, 0},
	{"TriggerSource", KIND_ENUMERATION, 0, 0},
	{"TriggerSoftware", KIND_COMMAND, 0, 0},
	{"GevSCPSPacketSize", KIND_INTEGER, 0, 0},
};

static gboolean has_kind (ArvGcNode *node, Kind kind)
{
	switch (kind) {
	case KIND_CATEGORY:
		return ARV_IS_GC_CATEGORY (node);
	case KIND_INTEGER:
		return ARV_IS_GC_INTEGER (node);
	case KIND_FLOAT:
		return ARV_IS_GC_FLOAT (node);
	case KIND_ENUMERATION:
		return ARV_IS_GC_ENUMERATION (node);
	case KIND_COMMAND:
		return ARV_IS_GC_COMMAND (node);
	case KIND_STRING:
		/* A string must also be a register, since its address and length are asked for next. */
		return ARV_IS_GC_STRING (node) && ARV_IS_GC_REGISTER (node);
	}
	/* Reached only for a value outside the enumeration; the switch has no default, so a compiler
	   can warn when a new kind is not handled. */
	return FALSE;
}

/* Works on a description without a device, so it looks at node types, links and register places
   and reads no feature value. argc and argv hold only the signed feature names that follow the
   model name. */
static void check_description (const char *archive, ArvGc *gc, const char *model, int argc, char **argv)
{
	ArvDomElement *root = arv_dom_document_get_document_element (ARV_DOM_DOCUMENT (gc));
	ArvGcRegisterDescriptionNode *description = ARV_GC_REGISTER_DESCRIPTION_NODE (root);
	const char *model_name = arv_gc_register_description_node_get_model_name (description);
	unsigned registers = 0;
	size_t i;
	int arg;

	/* A 1.0 description makes GigE Vision hosts use READREG/WRITEREG for 4-byte registers. */
	if (arv_gc_register_description_node_get_schema_major_version (description) != 1 ||
	    arv_gc_register_description_node_get_schema_minor_version (description) != 0 ||
	    arv_gc_register_description_node_get_schema_subminor_version (description) != 0)
		fail (archive, "schema version is not 1.0.0", NULL);
	if (model_name == NULL || strcmp (model_name, model) != 0)
		fail (archive, "model name", model_name);

	for (i = 0; i < G_N_ELEMENTS (expected_nodes); i++) {
		const ExpectedNode *expected = &expected_nodes[i];
		ArvGcNode *node = arv_gc_get_node (gc, expected->name);

		if (node == NULL) {
			fail (archive, "missing feature", expected->name);
			/* The checks below need a node of the right type, so the row ends here; the other rows
			   are still examined. */
			continue;
		}
		if (!has_kind (node, expected->kind)) {
			fail (archive, "feature of the wrong type", expected->name);
			continue;
		}
		if (expected->address != 0) {
			GError *error = NULL;
			guint64 address = arv_gc_register_get_address (ARV_GC_REGISTER (node), &error);
			guint64 length = arv_gc_register_get_length (ARV_GC_REGISTER (node), NULL);

			/* Address and length must both match: a register at the right address with the wrong
			   length would cut the text short or run into its neighbour. */
			if (error != NULL || address != expected->address || length != expected->length)
				fail (archive, "string register at the wrong place", expected->name);
			g_clear_error (&error);
		}
	}
	/* The test packet would make hosts probe packet sizes the camera cannot send. */
	if (arv_gc_get_node (gc, "GevSCPSFireTestPacket") != NULL)
		fail (archive, "GevSCPSFireTestPacket is declared", NULL);

	for (arg = 0; arg < argc; arg++) {
		/* Anything that does not begin with '+' is taken as a name that must be absent; the first
		   character is skipped either way. */
		gboolean want = argv[arg][0] == '+';
		gboolean have = arv_gc_get_node (gc, argv[arg] + 1) != NULL;

		/* Both sides are results of comparisons, 0 or 1, so they can be compared directly. */
		if (want != have)
			fail (archive, want ? "missing model feature" : "feature of another model", argv[arg] + 1);
	}

	for (ArvDomNode *child = arv_dom_node_get_first_child (ARV_DOM_NODE (root)); child != NULL;
	     child = arv_dom_node_get_next_sibling (child)) {
		GError *error = NULL;
		guint64 address, length;

		if (ARV_IS_GC_CATEGORY (child)) {
			/* aravis drops dangling entries silently, leaving holes in the host's feature tree. */
			for (ArvDomNode *entry = arv_dom_node_get_first_child (child); entry != NULL;
			     entry = arv_dom_node_get_next_sibling (entry)) {
				if (ARV_IS_GC_PROPERTY_NODE (entry) &&
				    arv_gc_property_node_get_node_type (ARV_GC_PROPERTY_NODE (entry)) ==
					    ARV_GC_PROPERTY_NODE_TYPE_P_FEATURE &&
				    arv_gc_property_node_get_linked_node (ARV_GC_PROPERTY_NODE (entry)) == NULL)
					fail (archive, "category lists a missing feature",
					      arv_gc_property_node_get_string (ARV_GC_PROPERTY_NODE (entry), NULL));
			}
		}
		/* Takes in every register node among the root's direct children, whether or not a feature
		   in the table uses it. */
		if (!ARV_IS_GC_REGISTER (child))
			continue;
		registers++;
		address = arv_gc_register_get_address (ARV_GC_REGISTER (child), &error);
		length = arv_gc_register_get_length (ARV_GC_REGISTER (child), &error);
		if (error != NULL) {
			/* There is no device in this pass, so an address or length that cannot be worked out
			   from the description alone ends up here. */
			fail_error (archive, "register without a fixed place", &error);
		} else if (address >= CAMERA_ADDRESS_END || length > CAMERA_ADDRESS_END - address) {
			fail (archive, "register beyond the control channel",
			      arv_gc_feature_node_get_name (ARV_GC_FEATURE_NODE (child)));
		}
	}
	/* Without this, a description with no registers at all would get through the loop above with
	   nothing examined. */
	if (registers == 0)
		fail (archive, "no register nodes", NULL);
}

/* --- checks through the camera-like device --- */

static void check_integer (const char *archive, ArvGc *gc, TestDevice *device, const char *name, guint32 address,
			   guint32 raw, gint64 value, gint64 written, guint32 raw_written)
{
	ArvGcNode *node = arv_gc_get_node (gc, name);
	GError *error = NULL;
	gint64 got;

	if (!ARV_IS_GC_INTEGER (node))
		return; /* reported by check_description */
	/* Seeds the register behind aravis's back, reads the feature, then sets it and looks at the
	   raw register. A wrong address shows up in either direction. */
	image_set (device, address, raw);
	got = arv_gc_integer_get_value (ARV_GC_INTEGER (node), &error);
	if (error != NULL || got != value)
		fail_feature (archive, "integer reads the wrong register", name, &error);
	arv_gc_integer_set_value (ARV_GC_INTEGER (node), written, &error);
	/* Compares all 32 bits, so a feature that covers only part of a register is also caught when
	   it disturbs the rest. */
	if (error != NULL || image_get (device, address) != raw_written)
		fail_feature (archive, "integer writes the wrong register", name, &error);
}

/* Like check_integer, but raw and value differ by a conversion. Reading allows a tolerance of
   1e-9, while the written register must match exactly, which pins down the rounding. */
static void check_float (const char *archive, ArvGc *gc, TestDevice *device, const char *name, guint32 address,
			 guint32 raw, double value, double written, guint32 raw_written)
{
	ArvGcNode *node = arv_gc_get_node (gc, name);
	GError *error = NULL;
	double got;

	if (!ARV_IS_GC_FLOAT (node))
		return;
	image_set (device, address, raw);
	got = arv_gc_float_get_value (ARV_GC_FLOAT (node), &error);
	if (error != NULL || fabs (got - value) > 1e-9)
		fail_feature (archive, "float reads the wrong value", name, &error);
	arv_gc_float_set_value (ARV_GC_FLOAT (node), written, &error);
	if (error != NULL || image_get (device, address) != raw_written)
		fail_feature (archive, "float writes the wrong value", name, &error);
}

static void check_enumeration (const char *archive, ArvGc *gc, TestDevice *device, const char *name,
			       guint32 address, guint32 raw, const char *entry, const char *written,
			       guint32 raw_written)
{
	ArvGcNode *node = arv_gc_get_node (gc, name);
	GError *error = NULL;
	const char *got;

	if (!ARV_IS_GC_ENUMERATION (node))
		return;
	/* raw and raw_written are the register codes of entry and written, so both directions of the
	   mapping between name and number are tried, each with one entry. */
	image_set (device, address, raw);
	got = arv_gc_enumeration_get_string_value (ARV_GC_ENUMERATION (node), &error);
	if (error != NULL || got == NULL || strcmp (got, entry) != 0)
		fail_feature (archive, "enumeration reads the wrong entry", name, &error);
	arv_gc_enumeration_set_string_value (ARV_GC_ENUMERATION (node), written, &error);
	if (error != NULL || image_get (device, address) != raw_written)
		fail_feature (archive, "enumeration writes the wrong value", name, &error);
}

static void check_command (const char *archive, ArvGc *gc, TestDevice *device, const char *name, guint32 address)
{
	ArvGcNode *node = arv_gc_get_node (gc, name);
	GError *error = NULL;

	if (!ARV_IS_GC_COMMAND (node))
		return;
	/* Cleared first, so that the write of an earlier check cannot pass for this command's. */
	device->wrote = FALSE;
	arv_gc_command_execute (ARV_GC_COMMAND (node), &error);
	/* The command has to write the value 1, as four bytes, to its own address. Only the last write
	   is remembered, so an earlier write during the same execution would go unseen. */
	if (error != NULL || !device->wrote || device->last_write_address != address || device->last_write_value != 1)
		fail_feature (archive, "command writes the wrong register", name, &error);
}

static void check_string (const char *archive, ArvGc *gc, TestDevice *device, const char *name, guint32 address)
{
	/* Sixteen characters, exactly the length of the serial number register. There the terminating
	   NUL lands at 0x00E8, just past the register, so the feature must return the full text
	   without finding a terminator inside it. */
	static const char text[] = "MARQUEL Co.,Ltd.";
	ArvGcNode *node = arv_gc_get_node (gc, name);
	GError *error = NULL;
	const char *got;

	if (!ARV_IS_GC_STRING (node))
		return;
	memcpy (device->image + address, text, sizeof text);
	got = arv_gc_string_get_value (ARV_GC_STRING (node), &error);
	if (error != NULL || got == NULL || strcmp (got, text) != 0)
		fail_feature (archive, "string reads the wrong bytes", name, &error);
}

/* Gives -1 for a missing node or one that is not an integer, which no expected payload size
   equals. A read error is dropped here, though a refused access still shows in the device's count. */
static gint64 integer_value (ArvGc *gc, const char *name)
{
	ArvGcNode *node = arv_gc_get_node (gc, name);

	return ARV_IS_GC_INTEGER (node) ? arv_gc_integer_get_value (ARV_GC_INTEGER (node), NULL) : -1;
}

/* Skips a missing feature in silence; check_description has already reported Width and Height if
   they are absent. */
static void set_integer (ArvGc *gc, const char *name, gint64 value)
{
	ArvGcNode *node = arv_gc_get_node (gc, name);

	if (ARV_IS_GC_INTEGER (node))
		arv_gc_integer_set_value (ARV_GC_INTEGER (node), value, NULL);
}

static const struct {
	const char *feature;
	const char *entry;
} fixed_entries[] = {
	{"AcquisitionMode", "Continuous"},
	{"TriggerSelector", "FrameStart"},
	{"TriggerSource", "Software"},
};

/* Order matters: the frame-rate checks need the denominator set just before them, and the payload
   checks need the width, height and format set just before them. */
static void check_features (const char *archive, ArvGc *gc, TestDevice *device)
{
	ArvDomElement *root = arv_dom_document_get_document_element (ARV_DOM_DOCUMENT (gc));
	ArvGcNode *pixel_format = arv_gc_get_node (gc, "PixelFormat");
	size_t i;

	/* Apart from SensorWidth, the integer checks write a value other than the seeded one, so a
	   write that does nothing is noticed. */
	check_integer (archive, gc, device, "Width", 0x11014, 1920, 1920, 1280, 1280);
	check_integer (archive, gc, device, "Height", 0x11018, 1080, 1080, 720, 720);
	check_integer (archive, gc, device, "OffsetX", 0x1100C, 128, 128, 64, 64);
	check_integer (archive, gc, device, "OffsetY", 0x11010, 8, 8, 16, 16);
	/* Writes back the seeded 4096, so this shows a correct read and an unchanged register, not
	   that another value could be stored. */
	check_integer (archive, gc, device, "SensorWidth", 0xC008, 4096, 4096, 4096, 4096);
	/* The packet size is the low half of SCPS0; the flag bits above it must survive a write. */
	check_integer (archive, gc, device, "GevSCPSPacketSize", 0x0D04, 0xC00005C8, 1480, 3000, 0xC0000BB8);
	check_integer (archive, gc, device, "GevHeartbeatTimeout", 0x0938, 3000, 3000, 5000, 5000);
	/* One register step is one unit, and a write rounds to the nearest: 1234.6 becomes 1235, where
	   truncation would give 1234. */
	check_float (archive, gc, device, "ExposureTime", 0xB018, 10000, 10000.0, 1234.6, 1235);
	/* The register counts hundredths: 150 reads as 1.5, and 1.237 is 123.7 hundredths, stored as
	   124. */
	check_float (archive, gc, device, "Gain", 0xD100, 150, 1.5, 1.237, 124);
	/* The frame rate is 30 frames/s times stream 1's frame factor, at most 30; a write sets the
	 * numerator over the denominator as it stands, and never to 0. */
	image_set (device, STREAM1_FRAME_FACTOR_DEN_ADDRESS, 30);
	/* 30 x 30/30 reads as 30, and asking for 10 needs a numerator of 10 x 30/30 = 10. */
	check_float (archive, gc, device, "AcquisitionFrameRate", STREAM1_FRAME_FACTOR_NUM_ADDRESS, 30, 30.0, 10.0, 10);
	/* 0.2 would round to a numerator of 0, so 1 is stored instead. */
	check_float (archive, gc, device, "AcquisitionFrameRate", STREAM1_FRAME_FACTOR_NUM_ADDRESS, 5, 5.0, 0.2, 1);
	image_set (device, STREAM1_FRAME_FACTOR_DEN_ADDRESS, 2);
	/* With a denominator of 2, a numerator of 1 reads as 30 x 1/2 = 15, and 30 frames/s needs a
	   numerator of 2. */
	check_float (archive, gc, device, "AcquisitionFrameRate", STREAM1_FRAME_FACTOR_NUM_ADDRESS, 1, 15.0, 30.0, 2);
	/* A factor above 1 passes every frame, no more. */
	check_float (archive, gc, device, "AcquisitionFrameRate", STREAM1_FRAME_FACTOR_NUM_ADDRESS, 5, 30.0, 30.0, 2);
	if (image_get (device, STREAM1_FRAME_FACTOR_DEN_ADDRESS) != 2)
		fail (archive, "AcquisitionFrameRate changes the frame-factor denominator", NULL);
	image_set (device, STREAM1_FRAME_FACTOR_DEN_ADDRESS, 0);
	/* A denominator of 0 must read as 0 frames/s rather than fail on the division, and a write of
	   0 still stores a numerator of 1. */
	check_float (archive, gc, device, "AcquisitionFrameRate", STREAM1_FRAME_FACTOR_NUM_ADDRESS, 1, 0.0, 0.0, 1);
	check_enumeration (archive, gc, device, "PixelFormat", 0xC028, MONO8, "Mono8", "YUV420_NV12", YUV420);
	/* "On" is the code 3 here, not 1, and "Off" is 0. */
	check_enumeration (archive, gc, device, "TriggerMode", 0xB100, 3, "On", "Off", 0);
	check_enumeration (archive, gc, device, "TriggerActivation", 0xB038, 1, "FallingEdge", "RisingEdge", 0);
	check_enumeration (archive, gc, device, "ExposureAuto", 0x12214, 1, "Continuous", "Off", 0);
	check_enumeration (archive, gc, device, "GainAuto", 0x12220, 1, "Continuous", "Off", 0);
	check_enumeration (archive, gc, device, "UserSetSelector", 0xF304, 2, "UserSet2", "UserSet3", 3);
	check_command (archive, gc, device, "AcquisitionStart", 0xB004);
	check_command (archive, gc, device, "AcquisitionStop", 0xB008);
	check_command (archive, gc, device, "TriggerSoftware", 0xB034);
	check_command (archive, gc, device, "UserSetLoad", 0xF310);
	check_command (archive, gc, device, "UserSetSave", 0xF314);
	check_string (archive, gc, device, "DeviceVendorName", 0x0048);
	check_string (archive, gc, device, "DeviceModelName", 0x0068);
	check_string (archive, gc, device, "DeviceSerialNumber", 0x00D8);
	check_string (archive, gc, device, "DeviceFirmwareVersion", 0xF000);

	/* The camera only streams continuously, has one trigger and no trigger source
	 * selection: these are fixed, and setting them as hosts do succeeds. */
	for (i = 0; i < G_N_ELEMENTS (fixed_entries); i++) {
		ArvGcNode *node = arv_gc_get_node (gc, fixed_entries[i].feature);

		/* Setting the entry that is already in force must succeed too; the read comes first, so
		   the set cannot hide a wrong value. */
		if (!ARV_IS_GC_ENUMERATION (node) ||
		    g_strcmp0 (arv_gc_enumeration_get_string_value (ARV_GC_ENUMERATION (node), NULL),
			       fixed_entries[i].entry) != 0 ||
		    !arv_gc_enumeration_set_string_value (ARV_GC_ENUMERATION (node), fixed_entries[i].entry, NULL))
			fail (archive, "fixed enumeration does not offer its entry", fixed_entries[i].feature);
	}

	/* The camera stores the payload size only when the pixel format is read, so a host that
	 * changes the width and asks for the payload size must still get the new size. */
	image_set (device, PAYLOAD_SIZE_ADDRESS, 1);
	set_integer (gc, "Width", 640);
	set_integer (gc, "Height", 480);
	if (ARV_IS_GC_ENUMERATION (pixel_format))
		arv_gc_enumeration_set_string_value (ARV_GC_ENUMERATION (pixel_format), "Mono8", NULL);
	/* The payload register was seeded with 1, so 307200 appears only if asking for PayloadSize
	   makes the description read the pixel format first. */
	if (integer_value (gc, "PayloadSize") != 640 * 480)
		fail (archive, "PayloadSize is stale after the pixel format", NULL);
	set_integer (gc, "Width", 320);
	/* The height is still 480, so 153600 is due; 307200 would mean that the size from the previous
	   query was reused. */
	if (integer_value (gc, "PayloadSize") != 320 * 480)
		fail (archive, "PayloadSize is stale after a width change", NULL);

	/* Every readable feature must be readable from a camera with the image above. */
	for (ArvDomNode *child = arv_dom_node_get_first_child (ARV_DOM_NODE (root)); child != NULL;
	     child = arv_dom_node_get_next_sibling (child)) {
		GError *error = NULL;

		/* Categories, commands and ports have no value to read, and a write-only feature would
		   fail by design. */
		if (!ARV_IS_GC_FEATURE_NODE (child) || ARV_IS_GC_CATEGORY (child) || ARV_IS_GC_COMMAND (child) ||
		    ARV_IS_GC_PORT (child) ||
		    arv_gc_feature_node_get_actual_access_mode (ARV_GC_FEATURE_NODE (child)) == ARV_GC_ACCESS_MODE_WO)
			continue;
		arv_gc_feature_node_get_value_as_string (ARV_GC_FEATURE_NODE (child), &error);
		if (error != NULL)
			fail_feature (archive, "feature cannot be read",
				      arv_gc_feature_node_get_name (ARV_GC_FEATURE_NODE (child)), &error);
	}

	/* Last on purpose: it covers every access made above, including those whose error was ignored. */
	if (device->refused != 0)
		fail (archive, "features reach addresses the control channel does not answer", NULL);
}

int main (int argc, char **argv)
{
	const char *path, *archive;
	gchar *contents = NULL;
	gsize size = 0;
	ArvZip *zip;
	const GSList *files;
	const char *entry;
	void *xml;
	size_t xml_size = 0;
	ArvGc *parsed, *live;
	TestDevice *device;

	if (argc < 3) {
		fprintf (stderr, "usage: %s <archive.zip> <model name> [+Feature|-Feature ...]\n", argv[0]);
		return 2;
	}
	path = argv[1];
	/* Only the file name goes into the messages, without its folders. */
	archive = strrchr (path, '/') != NULL ? strrchr (path, '/') + 1 : path;
	if (!g_file_get_contents (path, &contents, &size, NULL)) {
		fail (archive, "cannot read the archive", NULL);
		return 1;
	}

	zip = arv_zip_new (contents, size);
	files = zip != NULL ? arv_zip_get_file_list (zip) : NULL;
	/* An empty list is NULL, so this turns down an unreadable zip, an empty one and one with more
	   than one entry alike. */
	if (files == NULL || files->next != NULL) {
		fail (archive, "the archive must hold exactly one file", NULL);
		if (zip != NULL)
			arv_zip_free (zip);
		g_free (contents);
		return 1;
	}
	entry = arv_zip_file_get_name (files->data);
	/* Not fatal: the entry is still extracted and checked, so its other faults are reported in the
	   same run. */
	if (!g_str_has_suffix (entry, ".xml"))
		fail (archive, "the file in the archive is not an .xml file", entry);
	xml = arv_zip_get_file (zip, entry, &xml_size);
	/* A size other than the one the archive records means an incomplete extraction, and parsing
	   that would only give misleading failures. */
	if (xml == NULL || xml_size != arv_zip_file_get_uncompressed_size (files->data)) {
		fail (archive, "the description cannot be extracted", NULL);
		g_free (xml);
		arv_zip_free (zip);
		g_free (contents);
		return 1;
	}

	/* This first parse gets no device and is released before the live one is made; both read the
	   same XML buffer, which is freed only after them. */
	parsed = arv_gc_new (NULL, xml, xml_size);
	check_description (archive, parsed, argv[2], argc - 3, argv + 3);
	g_object_unref (parsed);

	device = g_object_new (test_device_get_type (), NULL);
	live = arv_gc_new (ARV_DEVICE (device), xml, xml_size);
	/* Must come before the checks: they change registers directly in the image, and a cached value
	   would hide the change. */
	arv_gc_set_register_cache_policy (live, ARV_REGISTER_CACHE_POLICY_DISABLE);
	check_features (archive, live, device);
	/* The description goes before the device that it reads through. */
	g_object_unref (live);
	g_object_unref (device);

	g_free (xml);
	arv_zip_free (zip);
	g_free (contents);
	if (failures == 0)
		printf ("%s: all checks passed\n", archive);
	/* 1 covers failed checks and an unusable archive; wrong usage returned 2 above. */
	return failures == 0 ? 0 : 1;
}
